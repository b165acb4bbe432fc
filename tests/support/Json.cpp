/*
 * Parses JSON text by recursive descent into a tree of Json values, then gives lenient read access
 * to it. Json::parse runs one JsonParser over the whole text: parseValue consumes a value and
 * everything nested in it, and finish rejects anything but white space after it. Syntax errors are
 * thrown with their offset, whereas lookups in the finished tree don't throw and fall back to a
 * Null value.
 */
#include "support/Json.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testsupport {

// Keeps a single read position that each parsing method moves past what it consumed. It holds the
// text by reference, so the text must outlive the parser. Nested arrays and objects recurse
// through parseValue, so depth costs call stack.
class JsonParser {
public:
    explicit JsonParser(const std::string& text) : _s(text), _i(0) {}

    Json parseValue() {
        skip();
        if (_i >= _s.size())
            fail("unexpected end");
        char c = _s[_i];
        Json v;
        if (c == '{') {
            v._kind = Json::Object;
            ++_i;
            skip();
            if (peek() == '}') {
                ++_i;
                return v;
            }
            // After a comma the loop goes back to demand another key, so a trailing comma as in
            // {"a":1,} fails at the closing brace.
            for (;;) {
                skip();
                std::string key = parseString();
                skip();
                expect(':');
                // A key that occurs twice keeps its last value.
                v._object[key] = parseValue();
                skip();
                if (peek() == ',') {
                    ++_i;
                    continue;
                }
                expect('}');
                return v;
            }
        }
        if (c == '[') {
            v._kind = Json::Array;
            ++_i;
            skip();
            if (peek() == ']') {
                ++_i;
                return v;
            }
            for (;;) {
                // A comma must be followed by a value here as well: for [1,] parseValue meets the
                // bracket and fails with "bad value".
                v._array.push_back(parseValue());
                skip();
                if (peek() == ',') {
                    ++_i;
                    continue;
                }
                expect(']');
                return v;
            }
        }
        if (c == '"') {
            v._kind = Json::String;
            v._string = parseString();
            return v;
        }
        // compare stops at the end of the text, so a cut-off word such as "tru" simply doesn't
        // match and falls through to the number case.
        if (_s.compare(_i, 4, "true") == 0) {
            _i += 4;
            v._kind = Json::Bool;
            v._bool = true;
            return v;
        }
        if (_s.compare(_i, 5, "false") == 0) {
            _i += 5;
            v._kind = Json::Bool;
            return v;
        }
        if (_s.compare(_i, 4, "null") == 0) {
            _i += 4;
            // The kind is already Null by default.
            return v;
        }
        // Whatever is left is tried as a number. strtod needs the terminating NUL of c_str, and
        // leaves end at start when it can convert nothing.
        const char* start = _s.c_str() + _i;
        char* end = nullptr;
        v._number = std::strtod(start, &end);
        if (end == start)
            fail("bad value");
        _i += static_cast<size_t>(end - start);
        v._kind = Json::Number;
        return v;
    }

    void finish() {
        skip();
        if (_i != _s.size())
            fail("trailing text");
    }

private:
    // Gives NUL at the end of the text, so callers can test the next character without a bounds
    // check and expect fails there.
    char peek() const { return _i < _s.size() ? _s[_i] : '\0'; }
    void skip() {
        while (_i < _s.size() &&
               (_s[_i] == ' ' || _s[_i] == '\n' || _s[_i] == '\r' || _s[_i] == '\t'))
            ++_i;
    }
    void expect(char c) {
        if (peek() != c)
            fail(std::string("expected ") + c);
        ++_i;
    }
    [[noreturn]] void fail(const std::string& what) {
        throw std::runtime_error("JSON: " + what + " at offset " + std::to_string(_i));
    }
    // Writes one code point as one to four UTF-8 bytes, the lead byte carrying the highest bits
    // and each later byte six more. For example, 0xE9 becomes C3 A9: 0xC0 | 3, then 0x80 | 0x29.
    void appendUtf8(std::string& out, unsigned cp) {
        if (cp < 0x80) {
            out += char(cp);
        } else if (cp < 0x800) {
            out += char(0xC0 | (cp >> 6));
            out += char(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += char(0xE0 | (cp >> 12));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        } else {
            out += char(0xF0 | (cp >> 18));
            out += char(0x80 | ((cp >> 12) & 0x3F));
            out += char(0x80 | ((cp >> 6) & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        }
    }
    unsigned hex4() {
        if (_i + 4 > _s.size())
            fail("short escape");
        unsigned v = static_cast<unsigned>(std::stoul(_s.substr(_i, 4), nullptr, 16));
        _i += 4;
        return v;
    }
    std::string parseString() {
        expect('"');
        std::string out;
        while (_i < _s.size() && _s[_i] != '"') {
            char c = _s[_i++];
            if (c != '\\') {
                out += c;
                continue;
            }
            if (_i >= _s.size())
                fail("bad escape");
            char e = _s[_i++];
            switch (e) {
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            case 'r':
                out += '\r';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'u': {
                unsigned cp = hex4();
                if (cp >= 0xD800 && cp < 0xDC00 && _s.compare(_i, 2, "\\u") == 0) {
                    _i += 2;
                    unsigned lo = hex4();
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                }
                appendUtf8(out, cp);
                break;
            }
            // The quote, backslash and slash stand for themselves, and so does any other character
            // without a case above.
            default:
                out += e;
                break;
            }
        }
        expect('"');
        return out;
    }

    const std::string& _s;
    size_t _i;
};

Json Json::parse(const std::string& text) {
    JsonParser p(text);
    Json v = p.parseValue();
    p.finish();
    return v;
}

Json Json::parseFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path);
    std::ostringstream ss;
    ss << in.rdbuf();
    return parse(ss.str());
}

bool Json::has(const std::string& key) const {
    return _kind == Object && _object.count(key) != 0;
}

const Json& Json::operator[](const std::string& key) const {
    // Static, so the reference returned stays valid after the call and can be indexed again.
    static const Json kNull;
    if (_kind != Object)
        return kNull;
    auto it = _object.find(key);
    return it == _object.end() ? kNull : it->second;
}

const Json& Json::operator[](size_t index) const {
    static const Json kNull;
    if (_kind != Array || index >= _array.size())
        return kNull;
    return _array[index];
}

size_t Json::size() const {
    if (_kind == Array)
        return _array.size();
    if (_kind == Object)
        return _object.size();
    return 0;
}

uint64_t Json::asHex() const {
    if (_kind == Number)
        return static_cast<uint64_t>(_number);
    // Base 0 lets the prefix decide: "0x1F" gives 31, "31" gives 31 and "010" is octal 8. Values
    // that hold no string, and text that isn't a number, give 0.
    return std::strtoull(_string.c_str(), nullptr, 0);
}

} // namespace testsupport
