#ifndef PELLIX_PELLIX_EXCEPTION_H
#define PELLIX_PELLIX_EXCEPTION_H

#include <exception>
#include <string>

namespace Pellix {

// Every failure inside the library is one of these; the daemons turn them into errno replies.
class Exception : public std::exception {
public:
    explicit Exception(const char* message);
    Exception(const char* message, int error);
    explicit Exception(const std::string& message, int error = 0);
    Exception(const Exception& other) = default;
    ~Exception() override = default;

    const char* what() const noexcept override { return _message.c_str(); }
    virtual const char* errorString() const;
    int error() const { return _error; }

private:
    int _error;
    std::string _message;
};

class POSIXException : public Exception {
public:
    POSIXException(const char* message, int error) : Exception(message, error) {}
    POSIXException(const std::string& message, int error) : Exception(message, error) {}
    const char* errorString() const override;
};

class ProDOSException : public Exception {
public:
    ProDOSException(const char* message, int error) : Exception(message, error) {}
    ProDOSException(const std::string& message, int error) : Exception(message, error) {}
    const char* errorString() const override;

    // The GS/OS text of a ProDOS error number, "" when the number has none.
    static const char* ErrorText(int error);
};

} // namespace Pellix

#endif
