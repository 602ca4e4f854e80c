// The instance type change every resizing and modernising proposal runs (kit::type_change_checks and
// kit::type_change_steps), run for real against a stub `aws` that keeps the instance's state and type
// in files: what the new type needs is checked before anything is stopped, and an instance that does not
// come up healthy on the new type is put back on its old one.
#include "drossmark/rules/kit/type_change.hpp"

#include <gtest/gtest.h>

#include "drossmark/rules/kit.hpp"
#include "support/bash_check.hpp"
#include "support/script_runs.hpp"

namespace drossmark::rules::kit {
namespace {

std::string script_for(bool stopped_allowed, bool ask = true, Parking parking = Parking::Honoured) {
  const auto id = place_shell_arg("i-0abc");
  const auto region = place_shell_arg("eu-west-1");
  const auto current = place_shell_arg("m4.large");
  const auto target = place_shell_arg("m6i.large");
  // Found without tags: any exemption tag the instance carries now was put on since the scan.
  const core::schemas::Finding finding{
      .account_id = "111122223333", .region = "eu-west-1", .resource_id = "i-0abc"};
  const InstanceTypeChange change{.instance_id = id,
                                  .region = region,
                                  .current = current,
                                  .target = target,
                                  .finding = finding,
                                  .parking = parking,
                                  .stopped_allowed = stopped_allowed};
  std::vector<std::string> script = {"#!/bin/bash", "set -euo pipefail"};
  for (auto& line : type_change_checks(change)) script.push_back(std::move(line));
  for (auto& line : instance_store_loss(change, ask)) script.push_back(std::move(line));
  for (auto& line : type_change_steps(change, "echo \"moved\"")) script.push_back(std::move(line));
  return lines(script);
}

// The instance (state, type, architecture, ENA attribute, boot modes, root device, its own tags) and the
// two types (the current one's instance store too) as the stub environment sets them; the waiters for the
// status checks fail while the instance is on STUB_UNHEALTHY.
const char* const STUB = R"SH(d="$STUB_DIR"
[ -f "$d/state" ] || echo "${STUB_STATE:-running}" > "$d/state"
[ -f "$d/type" ] || echo "m4.large" > "$d/type"
case "$1 $2" in
  "autoscaling describe-auto-scaling-instances") echo None ;;
  "ec2 describe-instances")
    case "$*" in
      *State.Name*)
        printf '%s\t%s\teu-west-1a\t%s\t%s\t%s\t%s\t%s\n' "$(cat "$d/state")" "$(cat "$d/type")" \
          "${STUB_ARCH:-x86_64}" "${STUB_ENA:-True}" "${STUB_BOOT_NOW:-None}" "${STUB_BOOT_SET:-None}" \
          "${STUB_ROOT:-ebs}" ;;
      *InstanceType*) cat "$d/type" ;;
    esac ;;
  "ec2 describe-tags")
    if [ -n "${STUB_TAGS_FAIL:-}" ]; then echo "An error occurred (UnauthorizedOperation)" >&2; exit 254; fi
    if [ -n "${STUB_TAGS:-}" ]; then printf '%s\n' "$STUB_TAGS"; fi ;;
  "ec2 describe-instance-status") printf '%s\t%s\n' "${STUB_INSTANCE_CHECK:-ok}" "${STUB_SYSTEM_CHECK:-ok}" ;;
  "ec2 describe-instance-type-offerings") echo 1 ;;
  "ec2 describe-instance-types")
    if [ -n "${STUB_TYPES_FAIL:-}" ]; then echo "An error occurred (UnauthorizedOperation)" >&2; exit 254; fi
    printf 'm4.large\t%s\tx86_64\t%s\t%s\n' "${STUB_CURRENT:-unsupported	unsupported}" "${STUB_CURRENT_BOOTS:-legacy-bios}" \
      "${STUB_CURRENT_STORE:-False	None	None	None}"
    printf 'm6i.large\t%s\t%s\t%s\tFalse\tNone\tNone\tNone\n' "${STUB_TARGET:-required	required}" \
      "${STUB_TARGET_ARCHS:-x86_64}" "${STUB_TARGET_BOOTS:-legacy-bios,uefi}" ;;
  "ec2 stop-instances") echo stopped > "$d/state" ;;
  "ec2 modify-instance-attribute")
    printf '%s\n' "$*" | sed -n 's/.*"Value": "\([^"]*\)".*/\1/p' > "$d/type" ;;
  "ec2 start-instances") echo running > "$d/state" ;;
  "ec2 wait")
    case "$3" in
      instance-status-ok | system-status-ok)
        if [ "${STUB_UNHEALTHY:-}" = "$(cat "$d/type")" ]; then
          echo "Waiter InstanceStatusOk failed: Max attempts exceeded" >&2
          exit 255
        fi ;;
    esac ;;
esac
exit 0
)SH";

TEST(InstanceTypeChange, TheScriptsPassShellcheck) {
  for (const bool stopped_allowed : {false, true})
    for (const bool ask : {true, false}) {
      const std::string script = script_for(stopped_allowed, ask);
      EXPECT_EQ(drossmark::testing::bash_syntax_errors(script), "");
      EXPECT_EQ(drossmark::testing::shellcheck_findings(script), "");
    }
}

TEST(InstanceTypeChange, WhatTheNewTypeNeedsIsCheckedBeforeAnythingStops) {
  struct Case {
    std::string name;
    std::vector<std::string> env;
    int status;
    std::string said;  // a line the run prints
    std::string type_after = "m6i.large";
  };
  const std::string refused = "Not changing i-0abc from m4.large to m6i.large: ";
  const Case cases[] = {
      {"ENA enabled: moved, with a note on what the API cannot show",
       {},
       0,
       "NOTE: m6i.large presents EBS volumes as NVMe devices and m4.large does not. The AWS API cannot show "
       "whether the operating system of i-0abc has the NVMe driver"},
      {"no ENA support on a type that requires it",
       {"STUB_ENA=None"},
       1,
       refused + "m6i.large requires ENA (the Elastic Network Adapter) and i-0abc does not have ENA support "
                 "enabled",
       "m4.large"},
      // An instance running on a type that requires ENA has it, whatever the attribute reads.
      {"the current type requires ENA too",
       {"STUB_ENA=None", "STUB_CURRENT=required\trequired", "STUB_CURRENT_BOOTS=legacy-bios,uefi"},
       0,
       "moved"},
      {"another architecture",
       {"STUB_ARCH=arm64"},
       1,
       refused + "m6i.large runs on x86_64, not on arm64, the architecture of i-0abc",
       "m4.large"},
      {"it starts in UEFI and the new type boots only legacy BIOS",
       {"STUB_BOOT_NOW=uefi", "STUB_TARGET_BOOTS=legacy-bios"},
       1,
       refused + "m6i.large boots in legacy-bios, not in uefi, the boot mode of i-0abc",
       "m4.large"},
      {"its image asks for UEFI, which the new type offers", {"STUB_BOOT_SET=uefi"}, 0, "moved"},
      {"an image that boots either way", {"STUB_BOOT_SET=uefi-preferred", "STUB_TARGET_BOOTS=uefi"}, 0, "moved"},
      // Neither the instance nor its image says: it may boot in any mode the current type offers.
      {"an unknown boot mode the new type may not offer",
       {"STUB_CURRENT_BOOTS=legacy-bios,uefi", "STUB_TARGET_BOOTS=uefi"},
       1,
       refused + "m6i.large boots in uefi, not in legacy-bios, the boot mode of i-0abc",
       "m4.large"},
      {"what the types support cannot be read",
       {"STUB_TYPES_FAIL=1"},
       1,
       refused + "what m4.large and m6i.large support could not be read",
       "m4.large"},
      // A failing check before the change could not tell whether the new type is to blame.
      {"its status checks fail already",
       {"STUB_INSTANCE_CHECK=impaired"},
       1,
       refused + "its status checks do not pass now (instance: impaired, system: ok)",
       "m4.large"},
  };
  const std::string script = script_for(false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = drossmark::testing::run_with_stub_aws(script, STUB, "", c.env);
    EXPECT_EQ(run.status, c.status) << run.output;
    EXPECT_NE(run.output.find(c.said), std::string::npos) << run.output;
    EXPECT_EQ(run.files.at("type"), c.type_after + "\n");
    EXPECT_EQ(run.files.at("state"), "running\n");
    // A refused move stops nothing.
    EXPECT_EQ(run.calls_starting("ec2 stop-instances").empty(), c.status != 0) << run.call_log();
    if (c.status == 0) {
      EXPECT_EQ(run.calls_starting("ec2 wait instance-status-ok").size(), 1u);
    }
  }
}

TEST(InstanceTypeChange, AnInstanceThatNeverPassesItsStatusChecksGetsItsOldTypeBack) {
  const auto run =
      drossmark::testing::run_with_stub_aws(script_for(false), STUB, "", {"STUB_UNHEALTHY=m6i.large"});
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_EQ(run.files.at("type"), "m4.large\n");
  EXPECT_EQ(run.files.at("state"), "running\n");
  EXPECT_NE(run.output.find("The change of i-0abc to m6i.large did not complete; putting m4.large back."),
            std::string::npos)
      << run.output;
  EXPECT_NE(run.output.find("i-0abc is back on m4.large, running and passing its status checks."),
            std::string::npos)
      << run.output;
  EXPECT_EQ(run.output.find("moved"), std::string::npos);
  // Stopped twice: for the change and to put the old type back.
  EXPECT_EQ(run.calls_starting("ec2 stop-instances").size(), 2u) << run.call_log();
  EXPECT_EQ(run.calls_starting("ec2 modify-instance-attribute").size(), 2u) << run.call_log();

  // Unhealthy on both types: the old type is back, and the run says the instance needs a hand.
  const auto both = drossmark::testing::run_with_stub_aws(
      script_for(false), R"SH(case "$1 $2 $3" in "ec2 wait instance-status-ok") exit 255 ;; esac
)SH" + std::string(STUB));
  EXPECT_EQ(both.status, 1) << both.output;
  EXPECT_EQ(both.files.at("type"), "m4.large\n");
  EXPECT_NE(both.output.find("ERROR: i-0abc is back on m4.large but has not started and passed its status "
                             "checks: check it by hand."),
            std::string::npos)
      << both.output;
}

// An owner may tag the instance to keep it between the scan and the run: its own tags are read again
// before anything is stopped. A parking tag stops the change only where the rule's scan honours parking
// (a rule that reports parked instances proposes changing them).
TEST(InstanceTypeChange, TheInstancesOwnTagsAreReadAgainBeforeAnythingStops) {
  struct Case {
    std::string name;
    Parking parking;
    std::vector<std::string> env;
    int status;  // 0: moved
    std::string said;
  };
  const Case cases[] = {
      {"an exemption tag put on since the scan",
       Parking::Ignored,
       {"STUB_TAGS=drossmark:exempt\t2099-01-01"},
       1,
       "Instance i-0abc is kept by its tag drossmark:exempt=2099-01-01; nothing was changed."},
      {"a parking tag where parking is honoured",
       Parking::Honoured,
       {"STUB_TAGS=do-not-delete\tTrue"},
       1,
       "Instance i-0abc is kept by its tag do-not-delete=True; nothing was changed."},
      {"a parking tag where it is not", Parking::Ignored, {"STUB_TAGS=do-not-delete\tTrue"}, 0, "moved"},
      {"other tags", Parking::Honoured, {"STUB_TAGS=team\tweb"}, 0, "moved"},
      // Tags that cannot be read leave the owner's wish unknown: the CLI's failure ends the run.
      {"tags that cannot be read", Parking::Ignored, {"STUB_TAGS_FAIL=1"}, 254, "UnauthorizedOperation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run =
        drossmark::testing::run_with_stub_aws(script_for(false, false, c.parking), STUB, "", c.env);
    EXPECT_EQ(run.status, c.status) << run.output;
    EXPECT_NE(run.output.find(c.said), std::string::npos) << run.output;
    EXPECT_EQ(run.calls_starting("ec2 stop-instances").empty(), c.status != 0) << run.call_log();
    EXPECT_EQ(run.files.at("type"), c.status == 0 ? "m6i.large\n" : "m4.large\n");
    EXPECT_EQ(run.files.at("state"), "running\n");
  }
}

// m3, c3, r3, i2 and d2 (the usual sources of a move to a newer generation) have instance-store volumes,
// which a stop erases: the script names them and stops nothing until the operator types ERASE; where
// nobody can answer (a workflow) it refuses. Not knowing whether the type has them is no answer.
TEST(InstanceTypeChange, AStopThatErasesInstanceStoreIsConfirmedFirst) {
  struct Case {
    std::string name;
    bool ask;
    std::vector<std::string> env;
    std::string input;
    int status;
    std::string said;
  };
  const std::string store = "STUB_CURRENT_STORE=True\t2\t16\tssd";
  const std::string refused = "Not changing i-0abc from m4.large to m6i.large: ";
  const Case cases[] = {
      {"confirmed", true, {store}, "ERASE\n", 0,
       "WARNING: m4.large has instance-store volumes (2 x 16 GB ssd). Stopping i-0abc erases the data on each "
       "instance-store volume it has"},
      {"not confirmed", true, {store}, "YES\n", 1,
       refused + "the stop would erase its instance-store volumes (2 x 16 GB ssd), and that loss was not "
                 "confirmed"},
      {"nobody to ask", false, {store}, "ERASE\n", 1,
       refused + "the stop would erase its instance-store volumes (2 x 16 GB ssd): run the proposed script, "
                 "which asks to confirm that loss"},
      {"unknown", true, {"STUB_CURRENT_STORE=None\tNone\tNone\tNone"}, "ERASE\n", 1,
       refused + "whether m4.large has instance-store volumes could not be read"},
      {"an instance-store root device cannot be stopped", true, {"STUB_ROOT=instance-store"}, "ERASE\n", 1,
       refused + "its root device is an instance-store volume"},
      {"no instance store: nothing asked", true, {}, "", 0, "moved"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = drossmark::testing::run_with_stub_aws(script_for(false, c.ask), STUB, c.input, c.env);
    EXPECT_EQ(run.status, c.status) << run.output;
    EXPECT_NE(run.output.find(c.said), std::string::npos) << run.output;
    EXPECT_EQ(run.calls_starting("ec2 stop-instances").empty(), c.status != 0) << run.call_log();
    EXPECT_EQ(run.files.at("type"), c.status == 0 ? "m6i.large\n" : "m4.large\n");
  }
  // A stopped instance has nothing left on its instance store: changed without the question.
  const auto stopped = drossmark::testing::run_with_stub_aws(script_for(true), STUB, "", {"STUB_STATE=stopped", store});
  EXPECT_EQ(stopped.status, 0) << stopped.output;
  EXPECT_EQ(stopped.output.find("WARNING"), std::string::npos) << stopped.output;
}

TEST(InstanceTypeChange, AStoppedInstanceIsChangedAndLeftStoppedWhereAllowed) {
  const auto moved = drossmark::testing::run_with_stub_aws(script_for(true), STUB, "", {"STUB_STATE=stopped"});
  EXPECT_EQ(moved.status, 0) << moved.output;
  EXPECT_EQ(moved.files.at("type"), "m6i.large\n");
  EXPECT_EQ(moved.files.at("state"), "stopped\n");
  EXPECT_TRUE(moved.calls_starting("ec2 start-instances").empty());
  // Its checks come first all the same.
  const auto refused = drossmark::testing::run_with_stub_aws(script_for(true), STUB, "",
                                                             {"STUB_STATE=stopped", "STUB_ENA=None"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.files.at("type"), "m4.large\n");
  // Only a running instance where a stopped one is not allowed.
  const auto stopped = drossmark::testing::run_with_stub_aws(script_for(false), STUB, "", {"STUB_STATE=stopped"});
  EXPECT_EQ(stopped.status, 1);
  EXPECT_NE(stopped.output.find("it is stopped, not running"), std::string::npos) << stopped.output;
  EXPECT_EQ(stopped.files.at("type"), "m4.large\n");
}

}  // namespace
}  // namespace drossmark::rules::kit
