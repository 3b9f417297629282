#pragma once
// The immediate end of the process, with the release of its memory left to a
// helper. Giving back a large address space is slow work for the kernel
// (measured on this project's machines: about 0.7 s per GB resident), and
// the process is not ended until its exit has done it: after a session with
// a gigabyte or two of pictures the process outlived its closed window by
// one to two seconds. Here a short-lived helper process shares the address
// space (Linux: clone with CLONE_VM), so the exit of this process only drops
// one user of it and ends at once; the helper closes every file it was
// handed (the display connection, the instance lock, the output pipes) at
// once, waits until this process has ended and then ends itself, paying for
// the release. Without the helper (it could not be started, or another
// system) this is _exit.
//
// Call it last, once everything to keep is written: nothing runs after it,
// no destructor and no handler. Async-signal-safe apart from starting the
// helper.
namespace kelvora::platform {

[[noreturn]] void exit_now(int code);

}  // namespace kelvora::platform
