#ifndef PELLIX_TESTS_THROWN_H
#define PELLIX_TESTS_THROWN_H

#include <functional>
#include <string>

namespace testsupport {

// The errno `call` fails with: 0 when it throws nothing, the errno of a Pellix::POSIXException,
// and -1 for any other exception, which carries no errno the FUSE boundary would keep (a
// ProDOSException's number is not an errno), so no expected errno can match it by chance.
int errnoOf(const std::function<void()>& call);

// The message of the Pellix::Exception `call` throws, "(nothing thrown)" when it returns. Any
// other exception is not caught: the test fails on it.
std::string thrownMessage(const std::function<void()>& call);

} // namespace testsupport

#endif
