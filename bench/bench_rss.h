// This process's resident memory as /proc/self/status reports it: the
// present figure (VmRSS) and the peak (VmHWM), in kB.
#pragma once

#include <fstream>
#include <string>

// The kB of a line of /proc/self/status such as "VmRSS:", 0 when absent.
inline long proc_status_kb(const std::string &field) {
    std::ifstream status("/proc/self/status");
    std::string key;
    long value = 0;
    while (status >> key) {
        if (key == field) {
            status >> value;
            return value;
        }
        status.ignore(1 << 12, '\n');
    }
    return 0;
}

inline long rss_kb() {
    return proc_status_kb("VmRSS:");
}

// The most this process has held since it started or since reset_peak_rss().
inline long peak_rss_kb() {
    return proc_status_kb("VmHWM:");
}

// Lowers the peak to the present RSS (Linux: "5" written to clear_refs), so a
// later peak_rss_kb() covers only what runs in between. False when the kernel
// refuses; the peak then still counts from the start of the process.
inline bool reset_peak_rss() {
    std::ofstream f("/proc/self/clear_refs");
    f << "5";
    f.flush();
    return static_cast<bool>(f);
}
