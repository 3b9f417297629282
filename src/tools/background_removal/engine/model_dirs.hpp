#pragma once
// Where the AI background-removal model lives. The folder must survive between
// runs, so a U2NET_HOME that points into a temporary folder is not trusted.
#include <filesystem>
#include <optional>

namespace kelvora {

// Whether the folder lies inside one that is deleted when the application ends:
// the system temporary folder, TEMP, TMP (empty ones skipped) or `unpack_dir`
// (where the packaged build unpacks itself). Paths are made absolute with links
// resolved before they are compared; any error answers false.
bool is_ephemeral_dir(const std::filesystem::path& path,
                      const std::optional<std::filesystem::path>& unpack_dir = std::nullopt);

// U2NET_HOME (blanks trimmed, "~" expanded) unless it is ephemeral; else .u2net
// under XDG_DATA_HOME (trimmed, "~" expanded); else ~/.u2net.
// With `create` the folder is made with its parents (a failure is ignored). Never fails.
std::filesystem::path resolve_model_dir(bool create,
                                        const std::optional<std::filesystem::path>& unpack_dir = std::nullopt);

// Removes the temporary files that downloads killed midway left in the model
// folder (those of processes that no longer run; a running download keeps
// its own). Start-up calls it for the folder in use; the next download
// clears them too. How many were removed.
int remove_abandoned_model_downloads(const std::filesystem::path& folder);

// resolve_model_dir(true), then U2NET_HOME is set to it (and what killed
// downloads left there is removed). Call on the main thread
// before other threads start (it writes the environment). Never fails.
std::filesystem::path ensure_persistent_model_home(
    const std::optional<std::filesystem::path>& unpack_dir = std::nullopt);

// Start-up's decision on the model folder. Source run: ensure_persistent_model_home.
// Packaged: a u2net_models folder beside the executable wins; else models carried in
// the package (unpack folder, or the executable's folder) are copied into the
// persistent folder where it lacks a file of that name. Never fails.
void configure_bundled_model_dirs(bool packaged, const std::filesystem::path& executable,
                                  const std::optional<std::filesystem::path>& unpack_dir = std::nullopt);

}  // namespace kelvora
