#ifndef PELLIX_TESTS_E2E_PASCALVOLUME_H
#define PELLIX_TESTS_E2E_PASCALVOLUME_H

// The volume the pellix_pascal mount tests serve: data files ending inside and at a block's end,
// text files of one and of many pages with indented lines, a gap between files, and two damaged
// names (one holding '/', one empty).

#include "support/FsProbe.h"
#include "support/Mount.h"
#include "support/Patterns.h"
#include "support/TestData.h"
#include "tools/lib/PascalBuilder.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace pascaltest {

// Mount options for a daemon kept in the foreground without libfuse's debug output.
inline testsupport::Mount::Options foreground(std::vector<std::string> more = {}) {
    testsupport::Mount::Options options;
    options.args = {"-f"};
    options.args.insert(options.args.end(), more.begin(), more.end());
    return options;
}

// Packed Pascal dates: year << 9 | day << 4 | month.
constexpr uint16_t packDate(unsigned year, unsigned month, unsigned day) {
    return static_cast<uint16_t>(year << 9 | day << 4 | month);
}

// Noon, local time, of a two-digit-year date, as the daemon shows dates.
inline time_t noonOf(unsigned year, unsigned month, unsigned day) {
    struct tm t = {};
    t.tm_year = static_cast<int>(year < 40 ? year + 100 : year);
    t.tm_mon = static_cast<int>(month) - 1;
    t.tm_mday = static_cast<int>(day);
    t.tm_hour = 12;
    t.tm_isdst = -1;
    return mktime(&t);
}

// Lines of varied length and indentation, enough to fill `pages` text pages and more.
inline std::string lines(unsigned pages, unsigned seed) {
    std::string out;
    for (unsigned n = 0; out.size() < pages * 1024u; ++n) {
        out.append((n * 5 + seed) % 13, ' ');
        out += "line " + std::to_string(n) + " of text " + std::to_string(seed);
        out.append((n * 11) % 37, static_cast<char>('a' + n % 26));
        out += '\n';
    }
    return out;
}

struct Sample {
    static constexpr unsigned kBlocks = 280;
    static constexpr unsigned kDataSize = 1124; // 3 blocks, 100 bytes in the last
    static constexpr uint16_t kBoot = packDate(24, 3, 15);
    static constexpr uint16_t kDataDate = packDate(87, 5, 9);

    std::string data = testsupport::patternString(kDataSize, 1);
    std::string code = testsupport::patternString(1024, 2); // ends exactly at a block's end
    std::string longText = lines(5, 3);                     // several pages
    std::string shortText = "hello\n   indented\nlast\n";
    std::string odd = testsupport::patternString(40, 4);

    Tools::PascalBuilder builder{"WORK", kBlocks};

    Sample() {
        builder.lastBoot(kBoot);
        builder.addFile("DATA.BIN", 5, data, kDataDate);
        builder.addText("LONG.TEXT", longText, packDate(99, 12, 31)).gapBefore = 3;
        builder.addFile("CODE", 2, code, packDate(1, 1, 1));
        builder.addFile("ODD/NAME", 5, odd);
        builder.addFile("HIDDEN", 5, testsupport::patternString(10, 5)).nameLength = 0;
        builder.addText("SHORT.TEXT", shortText);
    }

    // Names as listed, in directory order, with the inode each gets (the empty name is not
    // listed but still takes inode 6).
    static constexpr const char* kListed[] = {"DATA.BIN", "LONG.TEXT", "CODE", "ODD_NAME",
                                              "SHORT.TEXT"};
    static constexpr unsigned kInodes[] = {2, 3, 4, 5, 7};

    std::string write(const testsupport::TempDir& dir, const std::string& name = "work.po") const {
        std::string path = dir.file(name);
        builder.write(path);
        return path;
    }
};

// What a file must show: its bytes and its "pascal.fileKind".
struct Expected {
    std::string bytes;
    unsigned kind = 0;
};

// Reads every file of the mount at `root` from `threads` threads at once, `rounds` times each:
// opens, stats and reads in pieces of varied sizes (directly, so that each piece reaches the
// daemon), asks for the file kind, and now and then lists the directory. Returns what went
// wrong, empty when every answer was right.
inline std::vector<std::string> readConcurrently(const std::string& root,
                                                 const std::map<std::string, Expected>& files,
                                                 unsigned threads, unsigned rounds) {
    std::vector<std::pair<std::string, const Expected*>> list;
    for (const auto& [name, expected] : files)
        list.emplace_back(name, &expected);
    std::mutex mutex;
    std::vector<std::string> problems;
    auto report = [&](const std::string& what) {
        std::lock_guard<std::mutex> lock(mutex);
        if (problems.size() < 20)
            problems.push_back(what);
    };
    std::atomic<bool> go{false};
    auto work = [&](unsigned t) {
        while (!go.load())
            std::this_thread::yield();
        for (unsigned r = 0; r < rounds; ++r) {
            for (size_t k = 0; k < list.size(); ++k) {
                const auto& [name, expected] = list[(k + t + r) % list.size()];
                const std::string path = root + "/" + name;
                struct stat st;
                if (::stat(path.c_str(), &st) != 0 ||
                    st.st_size != static_cast<off_t>(expected->bytes.size())) {
                    report(name + ": stat " + std::strerror(errno));
                    continue;
                }
                char kind = 0;
                if (::getxattr(path.c_str(), "pascal.fileKind", &kind, 1) != 1 ||
                    static_cast<unsigned char>(kind) != expected->kind)
                    report(name + ": pascal.fileKind");
                int fd = ::open(path.c_str(), O_RDONLY | O_DIRECT);
                if (fd < 0) {
                    report(name + ": open " + std::strerror(errno));
                    continue;
                }
                const size_t piece = 1 + (t * 977 + r * 131 + k * 17) % 3000;
                std::string got;
                std::string buffer(piece, '\0');
                for (;;) {
                    ssize_t n = ::pread(fd, buffer.data(), piece, static_cast<off_t>(got.size()));
                    if (n < 0) {
                        report(name + ": read " + std::strerror(errno));
                        break;
                    }
                    if (n == 0)
                        break;
                    got.append(buffer.data(), static_cast<size_t>(n));
                }
                ::close(fd);
                if (got != expected->bytes)
                    report(name + ": wrong bytes in pieces of " + std::to_string(piece));
            }
            if ((r + t) % 4 == 0) {
                int error = 0;
                size_t listed = testsupport::readDirectory(root, 512, &error).size();
                if (error != 0 || listed != files.size() + 2)
                    report("listing: " + std::to_string(listed) + " entries, " +
                           std::strerror(error));
            }
        }
    };
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t)
        pool.emplace_back(work, t);
    go = true;
    for (std::thread& th : pool)
        th.join();
    return problems;
}

} // namespace pascaltest

#endif
