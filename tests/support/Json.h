#ifndef PELLIX_TESTS_JSON_H
#define PELLIX_TESTS_JSON_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

// Just enough JSON to read the image manifest.
class Json {
public:
    enum Kind { Null, Bool, Number, String, Array, Object };

    static Json parse(const std::string& text); // throws std::runtime_error
    static Json parseFile(const std::string& path);

    Kind kind() const { return _kind; }
    bool isNull() const { return _kind == Null; }
    bool has(const std::string& key) const;
    // Missing keys and wrong kinds give a Null value, so lookups can be chained.
    const Json& operator[](const std::string& key) const;
    const Json& operator[](size_t index) const;
    size_t size() const;

    bool asBool() const { return _bool; }
    double asNumber() const { return _number; }
    int64_t asInt() const { return static_cast<int64_t>(_number); }
    const std::string& asString() const { return _string; }
    // Numbers written as "0x1F" strings, as the manifest does for types.
    uint64_t asHex() const;
    const std::vector<Json>& items() const { return _array; }
    const std::map<std::string, Json>& members() const { return _object; }

private:
    friend class JsonParser;
    Kind _kind = Null;
    bool _bool = false;
    double _number = 0;
    std::string _string;
    std::vector<Json> _array;
    std::map<std::string, Json> _object;
};

} // namespace testsupport

#endif
