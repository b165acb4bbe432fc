/*
 * Runs a callable and turns what it throws into a value that a test can compare.
 */
#include "support/Thrown.h"

#include "Pellix/Exception.h"

#include <exception>

namespace testsupport {

int errnoOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const Pellix::POSIXException& e) {
        return e.error();
    } catch (const std::exception&) {
        // Anything thrown that matches neither handler passes on to the caller.
        return -1;
    }
    return 0;
}

std::string thrownMessage(const std::function<void()>& call) {
    try {
        call();
    } catch (const Pellix::Exception& e) {
        return e.what();
    }
    return "(nothing thrown)";
}

} // namespace testsupport
