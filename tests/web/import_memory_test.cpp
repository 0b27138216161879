// What the backend keeps after large imports: once one import has been
// answered, more of them must not leave memory behind in the allocator.
#include "tests/web/large_project.h"
#include "tests/web/web_test_support.h"

namespace tovo_test {
namespace {

using ImportMemory = web_backend_test;

TEST_F(ImportMemory, TwentyLargeImportsHoldNoMoreThanOne) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers replace glibc's allocator with their own, which keeps
    // freed blocks in quarantine on purpose: the bound is one of glibc's arenas.
    GTEST_SKIP() << "resident memory under a sanitizer's allocator says nothing of glibc's";
#endif
    constexpr int amplifiers = 500;
    constexpr int imports = 20;
    const std::string project = large_project(amplifiers);
    ASSERT_EQ(import_project(project), "done");
    std::this_thread::sleep_for(1s);
    const long after_first = resident_kib(backend.pid());
    ASSERT_GT(after_first, 0);
    for (int i = 1; i < imports; ++i)
        ASSERT_EQ(import_project(project), "done") << "import " << i + 1;
    std::this_thread::sleep_for(1s);
    const long after_all = resident_kib(backend.pid());
    std::printf("resident after the first import: %.1f MiB, after %d: %.1f MiB\n",
                after_first / 1024.0, imports, after_all / 1024.0);
    EXPECT_LE(after_all, after_first * 3 / 2);
}

} // namespace
} // namespace tovo_test
