#pragma once
// Matrices for whole pictures. A large picture's pages cost more to fault in
// the first time than to fill (a 4000 x 3000 RGBA picture has about 12 000
// small pages; on a virtual machine under load the faults alone can take
// hundreds of milliseconds). Large matrices therefore ask the system for
// transparent huge pages before any of their pages is touched: one fault per
// 2 MB instead of per 4 KB. The pixels are the same; only the faulting changes.
#include <opencv2/core.hpp>

namespace kelvora::imaging {

// An unfilled rows x cols matrix of `type` (contents undefined); from 4 MB up,
// on huge pages where the system has them.
cv::Mat new_picture_matrix(int rows, int cols, int type);

}  // namespace kelvora::imaging
