/*
 * Makes NuFX archives in memory for tests and brings thread contents back through the library. A
 * test describes its content in TestThread and TestRecord values; BuildRecord turns a record into
 * its header, thread headers and data, and BuildArchive joins the records behind a master header,
 * with a Binary II block in front on request. Header CRCs are filled in last, when the bytes they
 * cover are final, so a test that patches a record header needs FixRecordCRC to make it consistent
 * again. Extract and ExtractAt pass a thread through a temporary file into a string. The content
 * makers depend only on size and seed, so a failing case can be repeated.
 */
#ifndef PELLIX_TESTS_NUFXTESTARCHIVE_H
#define PELLIX_TESTS_NUFXTESTARCHIVE_H

// Builds NuFX archives byte by byte for the reader's tests, with CRCs computed here
// independently of the library, and a small squeeze coder for the one format no
// installable tool writes.

#include "NuFX/Archive.h"
#include "NuFX/Sink.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <queue>
#include <string>
#include <vector>

namespace nufxtest {

// Bit by bit, polynomial 0x1021, most significant bit first.
inline uint16_t Crc16(const std::string& data, uint16_t crc) {
    // The caller gives the start value: 0 for the header CRCs here, 0xFFFF for thread data. A
    // single byte 0x01 from 0 becomes 0x0100, is shifted to 0x8000 in seven steps, and the eighth
    // gives 0x1021. Empty data returns the start value unchanged.
    for (unsigned char c : data) {
        crc ^= static_cast<uint16_t>(c << 8);
        for (int i = 0; i < 8; ++i)
            crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

// Low byte first, with bits above 16 dropped: 0x3C appends 3C 00.
inline void Put16(std::string& s, unsigned v) {
    s.push_back(static_cast<char>(v & 0xFF));
    s.push_back(static_cast<char>((v >> 8) & 0xFF));
}
// The low half goes first, so all four bytes run from low to high: 0xE3 appends E3 00 00 00.
inline void Put32(std::string& s, uint32_t v) {
    Put16(s, v & 0xFFFF);
    Put16(s, v >> 16);
}
// Overwrites in place and never grows the string, so both bytes must already exist.
inline void Set16(std::string& s, size_t at, unsigned v) {
    s[at] = static_cast<char>(v & 0xFF);
    s[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}
// Needs four existing bytes from `at` on.
inline void Set32(std::string& s, size_t at, uint32_t v) {
    Set16(s, at, v & 0xFFFF);
    Set16(s, at + 2, v >> 16);
}

// Nothing checks these fields against each other, so a test can describe a thread whose header
// contradicts its data. The stored length is not a field, because BuildRecord takes it from
// `stored`.
struct TestThread {
    uint16_t threadClass = 2;
    uint16_t format = 0;
    uint16_t kind = 0;
    std::string stored;     // the bytes in the archive
    uint32_t threadEOF = 0; // uncompressed length as the header gives it
    std::string plain;      // what the thread expands to, for the version 3 CRC
    bool badCRC = false;
};

struct TestRecord {
    uint16_t version = 3;
    uint32_t fileType = 0;
    uint32_t extraType = 0;
    uint16_t storageType = 0;
    // Written inside the record header, ahead of the thread headers, which it pushes back by its
    // length. Filename makes the other kind of name, a thread of its own.
    std::string oldName;
    std::vector<TestThread> threads;
};

inline TestThread Filename(const std::string& name) {
    TestThread t;
    t.threadClass = 3;
    // Short names are padded to 32 bytes while threadEOF keeps the true length: "README" stores 6
    // + 26 bytes and says 6. The min stops the unsigned subtraction from wrapping, so a name of 40
    // bytes gets no padding.
    t.stored = name + std::string(32 - std::min<size_t>(32, name.size()), '\0');
    t.threadEOF = static_cast<uint32_t>(name.size());
    return t;
}

inline TestThread DataThread(uint16_t kind, uint16_t format, const std::string& stored,
                             const std::string& plain, uint32_t threadEOF) {
    // threadClass keeps its default of 2, the class for which BuildRecord computes a data CRC.
    TestThread t;
    t.kind = kind;
    t.format = format;
    t.stored = stored;
    t.plain = plain;
    t.threadEOF = threadEOF;
    return t;
}

// A record holding one disk image of `blocks` 512-byte blocks.
inline TestRecord DiskRecord(const std::string& name, uint16_t format, const std::string& stored,
                             const std::string& image, uint32_t threadEOF = 0) {
    // The size is carried as a block count and a block size: 143360 bytes give extraType 280 and
    // storageType 512. threadEOF stays 0 unless the caller passes a length. The name is thread 0
    // and the image thread 1.
    TestRecord r;
    r.extraType = static_cast<uint32_t>(image.size() / 512);
    r.storageType = 512;
    r.threads.push_back(Filename(name));
    r.threads.push_back(DataThread(1, format, stored, image, threadEOF));
    return r;
}

inline TestRecord FileRecord(const std::string& name, const std::string& data) {
    TestRecord r;
    r.fileType = 0x04;
    r.storageType = 1;
    r.threads.push_back(Filename(name));
    // Format 0 stores the data as it is, so the same bytes serve as stored and plain.
    r.threads.push_back(DataThread(0, 0, data, data, static_cast<uint32_t>(data.size())));
    return r;
}

inline std::string BuildRecord(const TestRecord& r) {
    std::string h;
    h += "\x4E\xF5\x46\xD8";
    Put16(h, 0); // CRC, set below
    // The count runs from the signature through the old name's length field. The fields up to the
    // dates take 56 bytes; that length adds 2, making 0x3A, and the option list size adds 2 more
    // from version 1 on, making 0x3C.
    unsigned attribCount = r.version == 0 ? 0x3A : 0x3C;
    Put16(h, attribCount);
    Put16(h, r.version);
    Put32(h, static_cast<uint32_t>(r.threads.size()));
    Put16(h, 1);    // file system
    h += '/';       // separator
    // Appended as a char, since the literal "\0" would count as an empty string and add nothing.
    h += '\0';      // reserved
    Put32(h, 0xE3); // access (with reserved bytes)
    Put32(h, r.fileType);
    Put32(h, r.extraType);
    Put16(h, r.storageType);
    h += std::string(24, '\0'); // three dates
    if (r.version > 0)
        Put16(h, 0); // option list size
    Put16(h, static_cast<unsigned>(r.oldName.size()));
    h += r.oldName;
    for (const TestThread& t : r.threads) {
        Put16(h, t.threadClass);
        Put16(h, t.format);
        Put16(h, t.kind);
        // Stays 0 for other thread classes, and for data threads of versions 0 and 1. From version
        // 3 on it covers the expanded bytes, so `plain` has to be right even when the data is
        // compressed.
        uint16_t crc = 0;
        if (t.threadClass == 2 && r.version >= 3)
            crc = Crc16(t.plain, 0xFFFF);
        else if (t.threadClass == 2 && r.version == 2)
            crc = Crc16(t.stored, 0xFFFF); // version 2 checks the bytes as stored
        // XOR with a nonzero constant is sure to change the value, whatever the correct CRC was.
        if (t.badCRC)
            crc ^= 0x5A5A;
        Put16(h, crc);
        Put32(h, t.threadEOF);
        Put32(h, static_cast<uint32_t>(t.stored.size()));
    }
    // Skips the four signature bytes and the CRC field itself. It must run before the thread data
    // is appended, because it covers the headers alone.
    Set16(h, 4, Crc16(h.substr(6), 0));
    // The data follows in the order of the thread headers, which give lengths but no offsets.
    for (const TestThread& t : r.threads)
        h += t.stored;
    return h;
}

inline std::string BuildArchive(const std::vector<TestRecord>& records, bool binaryII = false) {
    std::string body;
    for (const TestRecord& r : records)
        body += BuildRecord(r);
    std::string m = "\x4E\xF5\x46\xE9\x6C\xE5";
    Put16(m, 0);
    Put32(m, static_cast<uint32_t>(records.size()));
    m += std::string(16, '\0'); // dates
    Put16(m, 2);                // master version
    m += std::string(8, '\0');
    // The total counts the 48 bytes of this master header as well as the records.
    Put32(m, static_cast<uint32_t>(48 + body.size()));
    m += std::string(6, '\0');
    // Covers offsets 8 to 47, everything after the CRC field.
    Set16(m, 6, Crc16(m.substr(8), 0));
    std::string archive = m + body;
    if (!binaryII)
        return archive;
    std::string b(128, '\0');
    b[0] = 0x0A;
    b[1] = 0x47;
    b[2] = 0x4C;
    b[4] = static_cast<char>(0xE0);
    Set16(b, 5, 0x8002);
    b[0x12] = 0x02;
    // The length is split into 16 low bits and 8 high bits: 70000 bytes, 0x11170, are stored as 70
    // 11 01.
    Set16(b, 0x14, archive.size() & 0xFFFF);
    b[0x16] = static_cast<char>((archive.size() >> 16) & 0xFF);
    b[0x7E] = 1;
    std::string padded = b + archive;
    // Rounds up to whole 128-byte blocks: 328 bytes become 384, while 256 stay 256.
    padded.resize((padded.size() + 127) / 128 * 128, '\0');
    return padded;
}

// A zlib stream, as the deflate thread format holds it.
inline std::string ZlibDeflate(const std::string& in, int level = 6) {
    // n goes in as the capacity and comes back as the length used, hence the second resize. An
    // empty result means failure, since even empty input gives a stream with header and checksum.
    uLongf n = compressBound(in.size());
    std::string out(n, '\0');
    if (compress2(reinterpret_cast<Bytef*>(out.data()), &n,
                  reinterpret_cast<const Bytef*>(in.data()), in.size(), level) != Z_OK)
        return std::string();
    out.resize(n);
    return out;
}

// Offsets inside an archive built above without a Binary II header.
constexpr size_t kFirstRecord = 48;
// Where thread `i`'s header sits in a record with an empty old name.
inline size_t ThreadHeaderAt(size_t record, const TestRecord& r, size_t i) {
    // A thread header takes 16 bytes. With the record at 48, version 3 and no old name, thread 1
    // is at 48 + 60 + 16 = 124. Passing the number of threads as `i` gives the end of the headers.
    return record + (r.version == 0 ? 0x3A : 0x3C) + r.oldName.size() + 16 * i;
}
// Recomputes a record header's CRC after a test changed the header.
inline void FixRecordCRC(std::string& archive, size_t record, const TestRecord& r) {
    // Sizes come from `r` and not from the archive, so `r` must still match it in version, old
    // name length and thread count. For two threads in the first record the end is 140 and the CRC
    // covers offsets 54 to 139.
    size_t end = ThreadHeaderAt(record, r, r.threads.size());
    Set16(archive, record + 4, Crc16(archive.substr(record + 6, end - record - 6), 0));
}

// Squeeze: run-length pass (value, 0x90, count) then Huffman codes read from bit 0 up.
inline std::string SqueezeRLE(const std::string& in) {
    std::string out;
    for (size_t i = 0; i < in.size();) {
        unsigned char c = static_cast<unsigned char>(in[i]);
        size_t run = 1;
        // The count must fit one byte, so 300 equal bytes are coded as runs of 255 and 45.
        while (i + run < in.size() && in[i + run] == in[i] && run < 255)
            ++run;
        // The marker value itself is written as 0x90 0x00, one pair per occurrence, and never as a
        // run.
        if (c == 0x90) {
            out += "\x90";
            out += '\0';
            i += 1;
        } else if (run > 2) {
            // The count includes the first byte: "aaaaab" becomes a, 0x90, 5, b. Runs of two are
            // left alone, as the coded form takes three bytes.
            out += static_cast<char>(c);
            out += "\x90";
            out += static_cast<char>(run);
            i += run;
        } else {
            out += static_cast<char>(c);
            i += 1;
        }
    }
    return out;
}

inline std::string Squeeze(const std::string& plain, bool standalone = false) {
    std::string rle = SqueezeRLE(plain);
    std::string out;
    if (standalone) {
        out += "\x76\xFF";
        // The checksum adds up the original bytes, before the run-length pass, and keeps the low
        // 16 bits.
        unsigned sum = 0;
        for (unsigned char c : plain)
            sum += c;
        Put16(out, sum & 0xFFFF);
        out += "NAME.TXT";
        out += '\0';
    }
    // Empty input is a node count of 0 with no code bits, not even an end mark.
    if (plain.empty()) {
        Put16(out, 0);
        return out;
    }
    // Huffman tree over the bytes and the end mark 256.
    std::map<int, uint64_t> freq;
    // Reading as unsigned keeps symbols in 0 to 255; a negative one would be taken for an inner
    // node below.
    for (unsigned char c : rle)
        ++freq[c];
    freq[256] = 1;
    struct Node {
        int symbol; // -1 for inner nodes
        std::shared_ptr<Node> left, right;
    };
    using Item = std::pair<uint64_t, std::pair<int, std::shared_ptr<Node>>>;
    // The queue puts its greatest item on top, so the reversed comparison brings up the lightest.
    // Ties go to the lower order number, which makes the tree the same on every run.
    auto cmp = [](const Item& a, const Item& b) {
        return a.first != b.first ? a.first > b.first : a.second.first > b.second.first;
    };
    std::priority_queue<Item, std::vector<Item>, decltype(cmp)> q(cmp);
    int order = 0;
    for (auto& [sym, f] : freq)
        q.push({f, {order++, std::make_shared<Node>(Node{sym, nullptr, nullptr})}});
    if (q.size() == 1) {
        auto only = q.top().second.second;
        q.push(
            {0,
             {order++, std::make_shared<Node>(Node{only->symbol == 0 ? 1 : 0, nullptr, nullptr})}});
    }
    // For "aab" the weights are a 2, b 1 and end mark 1. b and the end mark merge first, then a
    // joins as the left child, so the codes are a = 0, b = 10 and end = 11.
    while (q.size() > 1) {
        Item a = q.top();
        q.pop();
        Item b = q.top();
        q.pop();
        q.push({a.first + b.first,
                {order++, std::make_shared<Node>(Node{-1, a.second.second, b.second.second})}});
    }
    std::shared_ptr<Node> root = q.top().second.second;
    // Number the inner nodes breadth first, root 0, and collect each symbol's code.
    std::vector<std::shared_ptr<Node>> inner{root};
    std::map<Node*, int> number{{root.get(), 0}};
    // The vector grows while it is walked, so the loop goes by index. A child's number is the size
    // before it is pushed, which is its position.
    for (size_t i = 0; i < inner.size(); ++i)
        for (auto& child : {inner[i]->left, inner[i]->right})
            if (child->symbol < 0) {
                number[child.get()] = static_cast<int>(inner.size());
                inner.push_back(child);
            }
    std::map<int, std::vector<int>> codes;
    std::vector<std::pair<Node*, std::vector<int>>> stack{{root.get(), {}}};
    while (!stack.empty()) {
        // Copies the entry, so that the path outlives the pop.
        auto [n, path] = stack.back();
        stack.pop_back();
        if (n->symbol >= 0) {
            codes[n->symbol] = path;
            continue;
        }
        auto l = path, r = path;
        l.push_back(0);
        r.push_back(1);
        stack.push_back({n->left.get(), l});
        stack.push_back({n->right.get(), r});
    }
    Put16(out, static_cast<unsigned>(inner.size()));
    // Leaves are written as -(symbol + 1), so that symbol 0 becomes 0xFFFF and cannot be confused
    // with node 0. The end mark 256 becomes 0xFEFF.
    for (auto& n : inner)
        for (auto& child : {n->left, n->right})
            Put16(out, static_cast<unsigned>(child->symbol >= 0 ? -(child->symbol + 1)
                                                                : number[child.get()]) &
                           0xFFFF);
    unsigned bit = 0;
    unsigned char byte = 0;
    // Bits fill a byte from bit 0. "aab" with its end mark gives 0, 0, 1, 0, 1, 1, which is 0x34.
    auto emit = [&](int symbol) {
        for (int b : codes[symbol]) {
            byte |= static_cast<unsigned char>(b << bit);
            if (++bit == 8) {
                out += static_cast<char>(byte);
                bit = 0;
                byte = 0;
            }
        }
    };
    for (unsigned char c : rle)
        emit(c);
    emit(256);
    // Writes out a last, partly filled byte, its unused high bits zero.
    if (bit)
        out += static_cast<char>(byte);
    return out;
}

// Deterministic test contents.
inline std::string RandomBytes(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    // The + 1 keeps seed 0 from starting at state 0, which the shifts and XORs could never leave.
    // For one seed, a shorter string is the beginning of a longer one.
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        s[i] = static_cast<char>(x >> 24);
    }
    return s;
}

// Words from a small vocabulary: compressible, yet varied enough to fill a code table.
inline std::string Text(size_t n, uint32_t seed) {
    // The 64 extra bytes keep `raw` from being empty, which the modulo below relies on.
    std::string raw = RandomBytes(n + 64, seed);
    static const char* kWords[] = {"apple",  "disk",    "volume", "block",  "the",    "of",
                                   "ProDOS", "catalog", "shrink", "it",     "pascal", "file",
                                   "and",    "data",    "record", "thread", "\r",     "  ",
                                   "Kent",   "Andy",    "1989"};
    std::string s;
    for (size_t i = 0; s.size() < n; ++i) {
        // 21 is the number of words in the table and has to change with it. The unsigned cast
        // prevents a negative index.
        s += kWords[static_cast<unsigned char>(raw[i % raw.size()]) % 21];
        s += static_cast<char>('a' + static_cast<unsigned char>(raw[(i * 7) % raw.size()]) % 26);
        s += ' ';
    }
    // The loop can overshoot, so the last word may be cut to give exactly n bytes.
    s.resize(n);
    return s;
}

// True when a shell command succeeds.
inline bool Shell(const std::string& command) {
    return std::system(command.c_str()) == 0;
}

inline bool HaveTool(const char* name) {
    // Looks the name up in the shell without running the tool.
    return Shell(std::string("command -v ") + name + " >/dev/null 2>&1");
}

// Extracts one thread through the reader's stream sink; the bytes come back in `data`.
inline NuFX::Error Extract(NuFX::Archive& archive, uint32_t threadIndex, std::string& data) {
    data.clear();
    FILE* f = std::tmpfile();
    if (!f)
        return NuFX::kErrFileWrite;
    std::unique_ptr<NuFX::Sink> sink;
    NuFX::Error e = NuFX::Sink::CreateForStream(f, sink);
    if (!e)
        e = archive.extractThread(threadIndex, *sink);
    // Turns the stream from writing to reading, which C requires a reposition for. This also
    // happens after an error, so `data` then holds whatever had reached the stream.
    std::rewind(f);
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        data.append(buf, n);
    std::fclose(f);
    return e;
}

// Opens an archive file and extracts thread `thread` of record `position`.
inline NuFX::Error ExtractAt(const std::string& path, uint32_t position, unsigned thread,
                             std::string& data) {
    data.clear();
    std::unique_ptr<NuFX::Archive> archive;
    if (NuFX::Error e = NuFX::Archive::OpenReadOnly(path.c_str(), archive))
        return e;
    // `position` is translated to the record's index first, as the two need not be equal.
    uint32_t index = 0;
    if (NuFX::Error e = archive->recordIndexAt(position, index))
        return e;
    const NuFX::Record* record = nullptr;
    if (NuFX::Error e = archive->record(index, record))
        return e;
    // `thread` counts within the record, while extractThread is given the index held in the thread
    // itself.
    const NuFX::Thread* t = record->threadAt(thread);
    if (!t)
        return NuFX::kErrThreadNotFound;
    return Extract(*archive, t->index, data);
}

} // namespace nufxtest

#endif
