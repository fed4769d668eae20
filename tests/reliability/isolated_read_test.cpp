// OpenVDB's verdicts on many inputs from few child processes: a child that
// dies on an input costs that input alone, and the next child goes on after
// it, however the inputs fall into children.

#include "isolated_read.h"
#include "small_grids.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <csignal>

using namespace vdbshade;
using test::OpenVdbVerdict;

namespace {

TEST(IsolatedRead, EachInputKeepsItsOwnVerdictAcrossChildren)
{
    test::TempDir dir;
    const std::vector<test::SmallGridFile> files = test::WriteSmallGridFiles(dir.path());
    const std::string floats = (dir / "float_default.vdb").string(), vectors = (dir / "vec3s_half.vdb").string();
    // Read as the float reader: a float grid, a child dying on its input, a
    // missing file, a float grid again, a vector grid.
    const std::vector<std::string> paths = {floats, "", (dir / "absent.vdb").string(), floats, vectors};
    const std::vector<OpenVdbVerdict> expected = {OpenVdbVerdict::Loads, OpenVdbVerdict::Defect, OpenVdbVerdict::Fails,
                                                  OpenVdbVerdict::Loads, OpenVdbVerdict::Fails};
    for (const std::size_t perChild : {std::size_t(1), std::size_t(2), std::size_t(32)}) {
        SCOPED_TRACE("inputs per child: " + std::to_string(perChild));
        std::vector<std::string> how;
        const std::vector<OpenVdbVerdict> verdicts = test::ReadEachInChildProcesses(
            paths.size(),
            [&](std::size_t i) {
                if (paths[i].empty()) std::raise(SIGSEGV);
                return paths[i];
            },
            "density", "VDBGridReaderScalar_ai", &how, perChild);
        EXPECT_EQ(verdicts, expected);
        ASSERT_EQ(how.size(), paths.size());
        EXPECT_EQ(how[1], "killed by signal " + std::to_string(SIGSEGV));
        EXPECT_EQ(how[3], "");
    }
}

} // namespace
