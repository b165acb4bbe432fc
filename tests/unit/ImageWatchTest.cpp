// A daemon notices that its image changed under the mount, and only then.
#include "bin/common/ImageWatch.h"
#include "support/TestData.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using testsupport::TempDir;

TEST(ImageWatch, NoticesEachChangeOnce) {
    TempDir dir;
    const std::string image = dir.file("disk.po");
    testsupport::writeFile(image, std::string(1024, 'a'));
    Daemon::ImageWatch watch(image);
    EXPECT_FALSE(watch.changed(true));

    const struct {
        const char* what;
        std::function<void()> change;
    } changes[] = {
        // Same size, same file: only its times tell. A kernel that stamps times once a tick
        // could give this write the time the file already had, so it is set apart.
        {"written in place",
         [&] {
             testsupport::writeFile(image, std::string(1024, 'b'));
             const timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
             ASSERT_EQ(::utimensat(AT_FDCWD, image.c_str(), times, 0), 0);
         }},
        {"cut short", [&] { ASSERT_EQ(::truncate(image.c_str(), 512), 0); }},
        {"replaced by another file",
         [&] {
             testsupport::writeFile(dir.file("new.po"), std::string(512, 'c'));
             ASSERT_EQ(std::rename(dir.file("new.po").c_str(), image.c_str()), 0);
         }},
        {"removed", [&] { ASSERT_EQ(::unlink(image.c_str()), 0); }},
    };
    for (const auto& c : changes) {
        SCOPED_TRACE(c.what);
        c.change();
        EXPECT_TRUE(watch.changed(true));
        EXPECT_FALSE(watch.changed(true));
    }
}
