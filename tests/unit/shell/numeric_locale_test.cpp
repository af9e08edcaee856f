// The Qt application takes the locale from the environment; numbers must still be read and
// written with a decimal point, as templates, durations and the configuration have them.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "shell/tray_app.hpp"
#include "workload/tmpl/template.hpp"

namespace {

TEST(NumericLocale, NumbersKeepTheirDecimalPointUnderACommaLocale) {
  // A German locale compiled for the test, as a user's system would have it.
  std::string dir = (std::filesystem::temp_directory_path() / "vexa-locale-XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  std::string cmd = "localedef -i de_DE -f UTF-8 " + dir + "/de_DE.UTF-8 >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << "localedef (package locales) could not compile de_DE";
  ::setenv("LOCPATH", dir.c_str(), 1);
  std::string before = std::setlocale(LC_ALL, nullptr);
  // What QApplication does on Unix.
  ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr);
  EXPECT_EQ(std::strtod("1.5", nullptr), 1.0) << "the comma locale reads only the whole part";

  shell::KeepNumbersInTheCLocale();
  EXPECT_EQ(std::strtod("1.5", nullptr), 1.5);
  auto t = workload::tmpl::Template::Parse(
      "n", "{{ 2.5 }} {{ addf 1.25 1 }} {{ printf \"%.2f\" 0.5 }}");
  ASSERT_TRUE(t) << t.error().message();
  auto out = t->Execute(nlohmann::json::object());
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "2.5 2.25 0.50");

  std::setlocale(LC_ALL, before.c_str());
  ::unsetenv("LOCPATH");
  std::filesystem::remove_all(dir);
}

}  // namespace
