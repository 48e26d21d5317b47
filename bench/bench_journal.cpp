// Logging through the queued file sink: what one entry costs the thread that
// logs, and how many entries per second the writer thread puts into the files.
//
//   build/bench/bench_journal [entries]      (default 200000)
// Goals: the median caller cost under 5 us, at least 20,000 entries/s written,
// no entry lost.
#include "bench_goal.h"
#include "journal_setup.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

std::size_t lines_in(const fs::path &dir) {
    std::size_t n = 0;
    for (const auto &e : fs::directory_iterator(dir)) {
        std::ifstream in(e.path(), std::ios::binary);
        n += static_cast<std::size_t>(std::count(std::istreambuf_iterator<char>(in), {}, '\n'));
    }
    return n;
}

} // namespace

int main(int argc, char **argv) {
    const long entries = argc > 1 ? std::atol(argv[1]) : 200000;
    std::string templ = (fs::temp_directory_path() / "selvane-bench-journal-XXXXXX").string();
    if (!::mkdtemp(templ.data()))
        return 1;
    const fs::path dir = templ;
    const fs::path log = dir / "log";
    {
        std::ofstream ini(dir / "config.ini");
        ini << "[SelvaneLogging]\nlog_dir = " << log.string() << "\nmax_bytes_mb = 2.0\nconsole = false\n";
    }
    setup_logging_from_ini((dir / "config.ini").string());
    auto logger = module_logger("bench");

    // Caller cost: bursts well below the queue's size, each written out before the next.
    constexpr int kBurst = 4000;
    std::vector<double> per_entry_ns;
    for (int b = 0; b < 25; ++b) {
        const auto t0 = Clock::now();
        for (int i = 0; i < kBurst; ++i)
            logger->info("burst {} entry {} value {}", b, i, 0.25 * i);
        per_entry_ns.push_back(seconds_since(t0) * 1e9 / kBurst);
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    std::sort(per_entry_ns.begin(), per_entry_ns.end());

    // Throughput: as fast as one thread can log, until everything is in the files.
    const auto t0 = Clock::now();
    for (long i = 0; i < entries; ++i)
        logger->info("steady entry {} value {}", i, 0.25 * static_cast<double>(i));
    const double logged = seconds_since(t0);
    shutdown_logging();
    const double written = seconds_since(t0);

    const std::size_t expected = static_cast<std::size_t>(entries) + 25u * kBurst;
    const std::size_t found = lines_in(log);
    std::cout << "journal: " << entries << " entries through the queued file sink in " << written
              << " s = " << static_cast<long>(static_cast<double>(entries) / written) << " entries/s (caller loop "
              << logged << " s); caller cost per entry in bursts of " << kBurst << ": median "
              << per_entry_ns[per_entry_ns.size() / 2] << " ns, best " << per_entry_ns.front() << " ns; lines " << found
              << "/" << expected << "\n";
    std::error_code ec;
    fs::remove_all(dir, ec);
    // The GUI thread logs: an entry must cost it microseconds, never a write.
    print_goal("journal_caller_ns_per_entry", per_entry_ns[per_entry_ns.size() / 2], 0, "ns", "<", 5000);
    print_goal("journal_entries_per_s", static_cast<double>(entries) / written, 0, "entries/s", ">=", 20000);
    print_goal("journal_entries_lost", static_cast<double>(expected - std::min(found, expected)), 0, "entries",
               "<=", 0);
    return found == expected ? 0 : 1;
}
