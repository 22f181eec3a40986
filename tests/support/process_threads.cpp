/*
 * Counts the calling process's threads afresh on each call, by filtering a system-wide snapshot by
 * owner on Windows or parsing one status row elsewhere.
 */
#include "support/process_threads.hpp"

#ifdef _WIN32
#    include <windows.h>

#    include <tlhelp32.h>
#else
#    include <fstream>
#    include <string>
#endif

namespace marrowbeck::test {

std::optional<int> process_thread_count()
{
#ifdef _WIN32
    const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return std::nullopt;
    const DWORD self = ::GetCurrentProcessId();
    int count = 0;
    THREADENTRY32 entry{};
    // Thread32First fails unless dwSize is set beforehand.
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Thread32First(snapshot, &entry); more;
         more = ::Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID == self)
            ++count;
    }
    ::CloseHandle(snapshot);
    return count;
#else
    std::ifstream status("/proc/self/status");
    // The label is eight characters long: "Threads:\t7" leaves "\t7", and stoi skips the tab,
    // giving 7.
    for (std::string row; std::getline(status, row);)
        if (row.rfind("Threads:", 0) == 0)
            return std::stoi(row.substr(8));
    return std::nullopt;
#endif
}

} // namespace marrowbeck::test
