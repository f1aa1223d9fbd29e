// cuFile's status codes by their published names.

#include "common/io/cufile_errors.h"

#include <gtest/gtest.h>

#include <ostream>
#include <set>
#include <string>

namespace {

struct NameCase {
  const char* name;
  int code;
  const char* expected;  // null: a number cuFile does not define
};
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

class CuFileErrorName : public ::testing::TestWithParam<NameCase> {};

TEST_P(CuFileErrorName, NamesEveryPublishedCodeAndNothingElse) {
  const NameCase& c = GetParam();
  const char* name = rtio::cufile_error_name(c.code);
  const std::string number = " (" + std::to_string(c.code) + ")";
  if (c.expected == nullptr) {
    EXPECT_EQ(name, nullptr);
    EXPECT_EQ(rtio::cufile_error_text(c.code), "unknown cuFile error" + number);
  } else {
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, c.expected);
    EXPECT_EQ(rtio::cufile_error_text(c.code), c.expected + number);
  }
}

INSTANTIATE_TEST_SUITE_P(Codes, CuFileErrorName,
                         ::testing::Values(NameCase{"success", 0, "CU_FILE_SUCCESS"},
                                           NameCase{"first", 5001, "CU_FILE_DRIVER_NOT_INITIALIZED"},
                                           NameCase{"cuda_driver", 5011, "CU_FILE_CUDA_DRIVER_ERROR"},
                                           NameCase{"dio_not_set", 5020, "CU_FILE_DIO_NOT_SET"},
                                           NameCase{"older_releases_only", 5021, "CU_FILE_EXPECTED_FILE_MODE"},
                                           NameCase{"already_open", 5026, "CU_FILE_DRIVER_ALREADY_OPEN"},
                                           NameCase{"handle_not_registered", 5027, "CU_FILE_HANDLE_NOT_REGISTERED"},
                                           NameCase{"internal", 5030, "CU_FILE_INTERNAL_ERROR"},
                                           NameCase{"after_the_gap", 5033, "CU_FILE_NVFS_SETUP_ERROR"},
                                           NameCase{"io_error", 5044, "CU_FILE_IO_ERROR"},
                                           NameCase{"last", 5050, "CU_FILE_IO_MAX_ERROR"},
                                           NameCase{"never_used", 5032, nullptr},
                                           NameCase{"below_the_range", 5000, nullptr},
                                           NameCase{"above_the_range", 5051, nullptr},
                                           NameCase{"negative", -5030, nullptr}, NameCase{"errno_like", 5, nullptr}),
                         [](const auto& info) { return std::string(info.param.name); });

// Every code from 5001 to 5050 but 5032 has a name, each its own.
TEST(CuFileErrorNames, TheRangeIsCoveredWithoutDuplicates) {
  std::set<std::string> names;
  for (int code = 5001; code <= 5050; ++code) {
    const char* name = rtio::cufile_error_name(code);
    if (code == 5032) continue;
    ASSERT_NE(name, nullptr) << code;
    EXPECT_EQ(std::string(name).rfind("CU_FILE_", 0), 0u) << name;
    EXPECT_TRUE(names.insert(name).second) << "two codes named " << name;
  }
  EXPECT_EQ(names.size(), 49u);
}

}  // namespace
