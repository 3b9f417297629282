# System libraries from Debian 12. OpenCV is taken module by module (no umbrella package).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(ZLIB REQUIRED)
find_package(PNG REQUIRED)
find_package(JPEG REQUIRED)
find_package(TIFF REQUIRED)
find_package(GIF REQUIRED)
find_package(Freetype REQUIRED)
find_package(Fontconfig REQUIRED)
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(X11 REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(TCL REQUIRED)
find_package(GTest REQUIRED)

pkg_check_modules(WEBP REQUIRED IMPORTED_TARGET libwebp libwebpdemux libwebpmux)
pkg_check_modules(HARFBUZZ REQUIRED IMPORTED_TARGET harfbuzz)
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
pkg_check_modules(ZXING REQUIRED IMPORTED_TARGET zxing)
pkg_check_modules(IMAGEQUANT REQUIRED IMPORTED_TARGET imagequant)
# The PNG writer's one-thread deflate at the fast levels.
pkg_check_modules(LIBDEFLATE REQUIRED IMPORTED_TARGET libdeflate)
# The cut-out model's forward pass: oneDNN (Debian builds it on OpenMP, whose
# thread count the pass sets per run).
find_package(OpenMP REQUIRED COMPONENTS CXX)
find_path(DNNL_INCLUDE_DIR oneapi/dnnl/dnnl.hpp REQUIRED)
find_library(DNNL_LIB NAMES dnnl REQUIRED)
add_library(kelvora_dnnl INTERFACE)
target_include_directories(kelvora_dnnl SYSTEM INTERFACE ${DNNL_INCLUDE_DIR})
# Only the runtime library: no OpenMP pragmas are compiled here.
target_link_libraries(kelvora_dnnl INTERFACE ${DNNL_LIB} ${OpenMP_CXX_LIBRARIES})
# Tests only: the loopback HTTP/HTTPS server.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

# OpenCV: headers under opencv4/, one library per module.
find_path(OPENCV_INCLUDE_DIR opencv2/core.hpp PATH_SUFFIXES opencv4 REQUIRED)
add_library(kelvora_opencv INTERFACE)
target_include_directories(kelvora_opencv SYSTEM INTERFACE ${OPENCV_INCLUDE_DIR})
foreach(mod core imgproc imgcodecs calib3d objdetect dnn)
  find_library(OPENCV_${mod}_LIB NAMES opencv_${mod} REQUIRED)
  target_link_libraries(kelvora_opencv INTERFACE ${OPENCV_${mod}_LIB})
endforeach()

add_library(kelvora_tk INTERFACE)
target_include_directories(kelvora_tk SYSTEM INTERFACE ${TCL_INCLUDE_PATH} ${TK_INCLUDE_PATH})
target_link_libraries(kelvora_tk INTERFACE ${TCL_LIBRARY} ${TK_LIBRARY} X11::X11 X11::Xcomposite)
