#pragma once
// How the process meets standard output and standard error that lead nowhere.

namespace marrowbeck::platform {

// Standard output or error may be a pipe whose reader is gone (`marrowbeck | true`). A write there
// must fail quietly instead of ending the process with a signal, so that every exit status stays
// the program's own. Called at the very start, before the toolkit is brought up.
void ignore_closed_pipes();

} // namespace marrowbeck::platform
