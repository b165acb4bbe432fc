#include "bench/ConvertBench.h"

#include "bench/Mount.h"
#include "bench/Process.h"
#include "tools/lib/ProDOSBuilder.h"

#include <algorithm>
#include <cstdio>
#include <dirent.h>
#include <memory>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Bench {

namespace {

const char kGrep[] = "grep -r over the shared disks";
const char kFirstStat[] = "first stat of 400 BASIC programs";
const char kPlain[] = "plain mount";
const char kConverted[] = "-o convert";

// An Applesoft program of `lines` lines saved from $0801, as a program of menus and
// subroutines looks: PRINTs, GOSUBs, IFs and REMs.
std::vector<uint8_t> program(unsigned lines, unsigned seed) {
    std::vector<uint8_t> out;
    for (unsigned i = 0; i < lines; ++i) {
        std::string body;
        switch ((i + seed) % 4) {
        case 0:
            body = "\xBA\"CHOOSE AN OPTION " + std::to_string(i) + "\"";
            break;
        case 1:
            body = "\xB0" + std::to_string(1000 + i * 10);
            break;
        case 2:
            body = "\xAD"
                   "A\xD0" +
                   std::to_string(i) + "\xC4\xBA\"YES\":\xAB" + std::to_string(i);
            break;
        default:
            body = "\xB2 SUBROUTINE " + std::to_string(seed);
            break;
        }
        const unsigned number = 10 * (i + 1);
        const unsigned next = 0x0801 + unsigned(out.size()) + 4 + unsigned(body.size()) + 1;
        for (unsigned v : {next & 0xFF, next >> 8, number & 0xFF, number >> 8})
            out.push_back(static_cast<uint8_t>(v));
        out.insert(out.end(), body.begin(), body.end());
        out.push_back(0);
    }
    out.push_back(0);
    out.push_back(0);
    return out;
}

double grepAll(const std::vector<std::string>& roots) {
    std::vector<std::string> argv{"grep", "-r", "-c", "GOSUB"};
    argv.insert(argv.end(), roots.begin(), roots.end());
    const double start = now();
    const int status = waitFor(spawn(argv));
    // 1: no line matched, which is an answer too.
    if (!WIFEXITED(status) || WEXITSTATUS(status) > 1)
        throw std::runtime_error("grep -r failed (status " + std::to_string(status) + ")");
    return now() - start;
}

void statTree(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        throw std::runtime_error("cannot list " + dir);
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat st;
        const std::string path = dir + "/" + name;
        if (::lstat(path.c_str(), &st) != 0) {
            ::closedir(d);
            throw std::runtime_error("cannot stat " + path);
        }
        if (S_ISDIR(st.st_mode))
            statTree(path);
    }
    ::closedir(d);
}

double statAll(const std::vector<std::string>& roots) {
    const double start = now();
    for (const std::string& root : roots)
        statTree(root);
    return now() - start;
}

} // namespace

ConvertBench::ConvertBench(Sampler& sampler, std::string build, std::string work,
                           std::string testData)
    : _sampler(sampler), _build(std::move(build)), _work(std::move(work)),
      _testData(std::move(testData)) {}

std::string ConvertBench::mountPoint() {
    const std::string mp = _work + "/convert-mnt" + std::to_string(++_mounts);
    ::mkdir(mp.c_str(), 0755);
    return mp;
}

double ConvertBench::cycle(const std::vector<Disk>& disks, bool converted, const char* what,
                           double (*walk)(const std::vector<std::string>&)) {
    std::vector<std::unique_ptr<Mount>> mounts;
    std::vector<std::string> roots;
    for (const Disk& disk : disks) {
        const std::string mp = mountPoint();
        std::vector<std::string> argv{_build + "/" + disk.daemon, "-f", disk.image, mp};
        argv.insert(argv.end(), disk.args.begin(), disk.args.end());
        if (converted)
            argv.insert(argv.end(), {"-o", "convert"});
        mounts.push_back(std::make_unique<Mount>(argv, mp));
        roots.push_back(mp);
    }
    const double seconds = walk(roots);
    long& peak = _peakKiB[what == kGrep ? 0 : 1][converted];
    for (const auto& m : mounts)
        peak = std::max(peak, m->peakKiB());
    for (const auto& m : mounts)
        m->stop();
    return seconds;
}

void ConvertBench::run() {
    if (::access((_build + "/pellix").c_str(), X_OK) != 0) {
        std::printf("  skipped: pellix is not built yet\n");
        return;
    }
    Tools::ProDOSBuilder b("Programs", 1600);
    for (unsigned i = 0; i < 400; ++i) {
        auto& f = b.addFile("P" + std::to_string(i / 50) + "/PROGRAM" + std::to_string(i),
                            program(40, i));
        f.fileType = 0xFC;
        f.auxType = 0x0801;
    }
    const std::string programs = _work + "/Programs.po";
    b.write(programs);
    const std::vector<Disk> many{{"pellix", programs, {}}};

    std::vector<Disk> shared;
    if (!_testData.empty()) {
        const Disk candidates[] = {
            {"pellix_dos", _testData + "/nib/dos33-master.nib", {"--format=nib"}},
            {"pellix_dos", _testData + "/woz/dos33master_1.woz", {}},
            {"pellix", _testData + "/prodos/dos.master17.po", {}},
            {"pellix", _testData + "/prodos/simple-dir-test.po", {}},
            {"pellix", _testData + "/prodos/extended.do", {}},
            {"pellix_pascal", _testData + "/pascal/ac-texts.po", {}},
        };
        for (const Disk& d : candidates)
            if (::access(d.image.c_str(), R_OK) == 0 &&
                ::access((_build + "/" + d.daemon).c_str(), X_OK) == 0)
                shared.push_back(d);
    }
    if (shared.empty())
        std::printf("  skipped: grep -r (the shared images are not there)\n");
    const struct {
        const char* what;
        const std::vector<Disk>* disks;
        double (*walk)(const std::vector<std::string>&);
    } measures[] = {{kGrep, &shared, grepAll}, {kFirstStat, &many, statAll}};
    for (const auto& m : measures) {
        if (m.disks->empty())
            continue;
        std::vector<Sampler::Contender> contenders;
        for (bool converted : {false, true})
            contenders.push_back({converted ? kConverted : kPlain, [&, converted] {
                                      return cycle(*m.disks, converted, m.what, m.walk) * 1e3;
                                  }});
        _sampler.measureInTurn(m.what, "ms", contenders);
    }
    std::printf("  peak memory (VmHWM, KiB, the largest daemon): %s %ld plain, %ld converted; "
                "%s %ld plain, %ld converted\n",
                kGrep, _peakKiB[0][0], _peakKiB[0][1], kFirstStat, _peakKiB[1][0], _peakKiB[1][1]);
}

void ConvertBench::printRatios(const Sampler& sampler) {
    std::printf("\nThe converted view's time / the plain mount's, from the medians\n");
    std::printf("%-40s %10s  %s\n", "measurement", "ratio", "target");
    for (const char* what : {kGrep, kFirstStat}) {
        const double plain = sampler.median(what, kPlain),
                     converted = sampler.median(what, kConverted);
        if (plain <= 0 || converted <= 0)
            continue;
        std::printf("%-40s %10.2f  %s\n", what, converted / plain, "<= 2");
    }
}

} // namespace Bench
