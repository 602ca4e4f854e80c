// The lifecycle pre-check of the S3 bucket scripts, run by bash against a stand-in `aws` command:
// which answers let the script go on to write a configuration, and which stop it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "drossmark/rules/kit.hpp"
#include "support/bash_check.hpp"

namespace drossmark::rules::kit {
namespace {
namespace fs = std::filesystem;

// A directory on PATH holding only the tools the script needs and a stand-in `aws` whose
// get-bucket-lifecycle-configuration answers as the mode says.
class ScriptRun {
 public:
  // The counter sets apart runs within one process and the process id sets apart test processes
  // running side by side, so no two runs share a directory or its script and output files.
  explicit ScriptRun(bool with_python = true) {
    dir_ = fs::temp_directory_path() /
           ("drossmark-lifecycle-" + std::to_string(getpid()) + "-" + std::to_string(counter_++));
    fs::create_directories(dir_ / "bin");
    // The script's PATH is this bin directory alone, so a tool not linked here does not exist for
    // it. The fallback to /bin serves systems that keep a tool there and not in /usr/bin.
    for (const char* tool : {"mktemp", "rm", "grep", "cat"}) {
      const std::string path = std::string("/usr/bin/") + tool;
      fs::create_symlink(fs::exists(path) ? path : std::string("/bin/") + tool, dir_ / "bin" / tool);
    }
    if (with_python) fs::create_symlink("/usr/bin/python3", dir_ / "bin" / "python3");
    std::ofstream(dir_ / "bin" / "aws") << R"(#!/bin/bash
case "$AWS_MODE" in
  none) echo "An error occurred (NoSuchLifecycleConfiguration) when calling the GetBucketLifecycleConfiguration operation" >&2; exit 254 ;;
  denied) echo "An error occurred (AccessDenied) when calling the GetBucketLifecycleConfiguration operation" >&2; exit 254 ;;
  own) echo '{"Rules": [{"ID": "own-rule", "Status": "Enabled"}]}' ;;
  other) echo '{"Rules": [{"ID": "own-rule"}, {"ID": "archive", "Status": "Enabled"}]}' ;;
  garbage) echo 'not json' ;;
esac
)";
    fs::permissions(dir_ / "bin" / "aws", fs::perms::owner_all);
  }
  ~ScriptRun() {
    // The error_code overload reports a failed removal without throwing, which a destructor must
    // not do.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Runs the script; returns the exit status and fills output (stdout and stderr).
  int run(const std::string& script, const std::string& mode, std::string& output) {
    std::ofstream(dir_ / "script.sh") << script;
    // env -i drops the test's own environment, so AWS_MODE and PATH are what the script gets. bash
    // is named by its full path because it is not in the bin directory.
    const std::string cmd = "cd " + dir_.string() + " && env -i PATH=" + (dir_ / "bin").string() +
                            " AWS_MODE=" + mode + " /bin/bash script.sh > out.txt 2>&1";
    const int status = std::system(cmd.c_str());
    std::stringstream ss;
    ss << std::ifstream(dir_ / "out.txt").rdbuf();
    output = ss.str();
    // std::system returns a wait status, not the exit code, so it is decoded here. A script ended
    // by a signal gives -1, which no case expects.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  fs::path dir() const { return dir_; }

 private:
  static inline int counter_ = 0;
  fs::path dir_;
};

// The variables come before the pre-check because set -u stops the script at an unset name. The
// lines after it stand for the real write: they use LIFECYCLE_FILE, which the pre-check must have
// set, and leave its name in the record, since the file itself should be gone afterwards.
std::string script_around_precheck(const fs::path& record) {
  std::vector<std::string> script = {"#!/bin/bash", "set -euo pipefail", "BUCKET=my-bucket", "REGION=us-east-1",
                                     "BUCKET_OWNER=111122223333"};
  for (auto& line : s3_lifecycle_precheck_lines("own-rule")) script.push_back(line);
  script.push_back("echo '{}' > \"$LIFECYCLE_FILE\"");
  script.push_back("echo \"$LIFECYCLE_FILE\" > " + record.string());
  script.push_back("echo PROCEED");
  return lines(script);
}

TEST(S3LifecyclePrecheck, OnlyAnAbsentConfigurationOrOurOwnRuleLetsTheScriptGoOn) {
  struct Case {
    std::string mode;
    int status;
    std::string output_holds;
  };
  const Case cases[] = {
      {"none", 0, "PROCEED"},
      {"own", 0, "PROCEED"},
      {"other", 1, "ERROR: Bucket my-bucket has 1 existing lifecycle rule(s) that would be overwritten."},
      {"denied", 1, "ERROR: Could not read the lifecycle configuration of my-bucket. Aborting."},
      {"garbage", 1, "JSONDecodeError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    ScriptRun run;
    const fs::path record = run.dir() / "tempfile-name";
    const std::string script = script_around_precheck(record);
    ASSERT_EQ(drossmark::testing::bash_syntax_errors(script), "");
    std::string output;
    EXPECT_EQ(run.run(script, c.mode, output), c.status);
    EXPECT_NE(output.find(c.output_holds), std::string::npos) << output;
    // A stopped script never reached the lines that fill the record, so the temporary file is
    // checked for the passing modes alone.
    if (c.status != 0) {
      EXPECT_EQ(output.find("PROCEED"), std::string::npos);
      continue;
    }
    // The temporary file was made and is gone once the script ends.
    std::string temp_name;
    std::getline(std::ifstream(record), temp_name);
    ASSERT_FALSE(temp_name.empty());
    EXPECT_FALSE(fs::exists(temp_name));
  }
}

TEST(S3LifecyclePrecheck, WithoutPythonTheScriptStops) {
  // Mode "none" goes on when python3 is present, so the status 1 here comes from the missing
  // interpreter and not from the answer.
  ScriptRun run(false);
  std::string output;
  EXPECT_EQ(run.run(script_around_precheck(run.dir() / "record"), "none", output), 1);
  EXPECT_NE(output.find("ERROR: python3 is needed to read the lifecycle configuration. Aborting."),
            std::string::npos);
  EXPECT_EQ(output.find("PROCEED"), std::string::npos);
}

TEST(S3LifecyclePrecheck, TerraformIdentifiersKeepLettersDigitsAndUnderscores) {
  // Each refused character becomes one underscore: in my.logs-1 the dot and the dash both change,
  // giving my_logs_1.
  EXPECT_EQ(terraform_identifier("my.logs-1"), "my_logs_1");
  EXPECT_EQ(terraform_identifier("A_b:c/d e"), "A_b_c_d_e");
}

}  // namespace
}  // namespace drossmark::rules::kit
