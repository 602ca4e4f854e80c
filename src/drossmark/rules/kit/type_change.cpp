/*
 * Builds the bash lines that move an EC2 instance to another type; nothing is run here, each
 * function returns text for a script. The fragments share shell state: type_change_checks reads
 * the instance into variables and defines refuse, and the later fragments use them, so its lines
 * must come first in the same shell. The lines of instance_store_loss have to stand before those
 * of type_change_steps, since the steps request the stop that erases the volumes.
 */
#include "drossmark/rules/kit/type_change.hpp"

#include "drossmark/rules/kit/instance_usage.hpp"
#include "drossmark/rules/kit/tag_recheck.hpp"

namespace drossmark::rules::kit {
namespace {
// Arguments for the commands that take the plural --instance-ids; modify-instance-attribute takes
// a single --instance-id, so modify_to spells out its own.
std::string at(const InstanceTypeChange& c) {
  return " --instance-ids " + c.instance_id.text + " --region " + c.region.text;
}

// Serves both directions: type_change_steps passes c.target for the change and c.current for
// putting it back. The sanitized form is used because the type sits inside a quoted JSON value, as
// in '{"Value": "m5.large"}', while .text stands as a shell word of its own.
std::string modify_to(const InstanceTypeChange& c, const PlacedArg& type) {
  return "aws ec2 modify-instance-attribute --instance-id " + c.instance_id.text +
         " --instance-type '{\"Value\": \"" + type.sanitized + "\"}' --region " + c.region.text;
}
}  // namespace

// Empty answers count against the change: an unread STATE, status check or OFFERED fails its test
// and ends in refuse, which exits with status 1.
std::vector<std::string> type_change_checks(const InstanceTypeChange& c) {
  const std::string& id = c.instance_id.sanitized;
  const std::string& current = c.current.sanitized;
  const std::string& target = c.target.sanitized;
  const std::string region = " --region " + c.region.text;
  std::vector<std::string> out = not_in_auto_scaling_group_lines(c.instance_id, c.region);
  // The eight fields of the query and the eight names after read -r must stay in the same order,
  // as read assigns them by position. Text output prints a missing value as None and a boolean as
  // True or False, hence the later tests against those words.
  out.insert(out.end(), {
      "# What the instance is now, read once: its state, type and zone, and what a new type must support",
      "INSTANCE=$(aws ec2 describe-instances" + at(c) +
          " --query 'Reservations[0].Instances[0].[State.Name, InstanceType, Placement.AvailabilityZone, "
          "Architecture, EnaSupport, CurrentInstanceBootMode, BootMode, RootDeviceType]' --output text)",
      "read -r STATE TYPE ZONE ARCH ENA BOOT_NOW BOOT_SET ROOT <<< \"$INSTANCE\"",
      "refuse() {",
      "  echo \"Not changing " + id + " from " + current + " to " + target + ": $1. Nothing was changed.\" >&2",
      "  exit 1",
      "}",
  });
  // type_change_steps reads the same flag, so a stopped instance gets past this test only when the
  // steps have a branch for it. States in between, such as pending or stopping, are refused either
  // way.
  if (c.stopped_allowed)
    out.insert(out.end(), {
        "if [ \"$STATE\" != \"running\" ] && [ \"$STATE\" != \"stopped\" ]; then",
        "  refuse \"it is $STATE, not running or stopped\"",
        "fi",
    });
  else
    out.insert(out.end(), {
        "if [ \"$STATE\" != \"running\" ]; then",
        "  refuse \"it is $STATE, not running\"",
        "fi",
    });
  // Supported lists are joined by commas so that each stays one word for read, and "none" fills an
  // absent list so that later columns do not shift. Rows are matched by NAME, not by order. The
  // line ending in || takes the refuse after it as its right-hand side, so no command may come
  // between them. Commas around both sides make the case tests match whole names: x86_64 is not
  // found in ",x86_64_mac,". With BOOT unknown and CUR_BOOTS "legacy-bios,uefi", a target with
  // only uefi is refused at legacy-bios; uefi-preferred leaves NEEDED empty, so no mode is tested.
  out.insert(out.end(), {
      "# An instance whose root device is an instance-store volume cannot be stopped, so not changed",
      "if [ \"$ROOT\" = \"instance-store\" ]; then",
      "  refuse \"its root device is an instance-store volume: such an instance cannot be stopped\"",
      "fi",
      "# A failure puts the instance back on the type the finding saw: it must still be on it",
      "if [ \"$TYPE\" != \"" + current + "\" ]; then",
      "  refuse \"it is now $TYPE\"",
      "fi",
      "# Its status checks must pass now, or they could not tell whether it runs on " + target,
      "if [ \"$STATE\" = \"running\" ]; then",
      "  CHECKS=$(aws ec2 describe-instance-status" + at(c) +
          " --query 'InstanceStatuses[0].[InstanceStatus.Status, SystemStatus.Status]' --output text)",
      "  read -r INSTANCE_CHECK SYSTEM_CHECK <<< \"$CHECKS\"",
      "  if [ \"$INSTANCE_CHECK\" != \"ok\" ] || [ \"$SYSTEM_CHECK\" != \"ok\" ]; then",
      "    refuse \"its status checks do not pass now (instance: $INSTANCE_CHECK, system: ${SYSTEM_CHECK:-None})\"",
      "  fi",
      "fi",
      "# A type its zone does not offer could not start there",
      "OFFERED=$(aws ec2 describe-instance-type-offerings --location-type availability-zone --filters "
      "\"Name=location,Values=$ZONE\" Name=instance-type,Values=" +
          c.target.text + region + " --query 'length(InstanceTypeOfferings)' --output text)",
      "if [ \"${OFFERED:-0}\" = \"0\" ]; then",
      "  refuse \"" + target + " is not offered in $ZONE, its zone\"",
      "fi",
      "",
      "# What each type supports: ENA, NVMe, processor architectures and boot modes; and the current type's",
      "# instance-store volumes (whether it has them, how many, their size in GB and kind)",
      "TYPES=$(aws ec2 describe-instance-types --instance-types " + c.current.text + " " + c.target.text + region +
          " --query 'InstanceTypes[].[InstanceType, NetworkInfo.EnaSupport, EbsInfo.NvmeSupport, "
          "join(`\",\"`, ProcessorInfo.SupportedArchitectures || `[\"none\"]`), "
          "join(`\",\"`, SupportedBootModes || `[\"none\"]`), InstanceStorageSupported, "
          "InstanceStorageInfo.Disks[0].Count, InstanceStorageInfo.Disks[0].SizeInGB, "
          "InstanceStorageInfo.Disks[0].Type]' --output text) ||",
      "  refuse \"what " + current + " and " + target + " support could not be read\"",
      "CUR_ENA=\"\"; CUR_NVME=\"\"; CUR_BOOTS=\"\"; NEW_ENA=\"\"; NEW_NVME=\"\"; NEW_ARCHS=\"\"; NEW_BOOTS=\"\"",
      "CUR_STORE=\"\"; CUR_DISKS=\"\"; CUR_DISK_GB=\"\"; CUR_DISK_KIND=\"\"",
      "while read -r NAME T_ENA T_NVME T_ARCHS T_BOOTS T_STORE T_DISKS T_DISK_GB T_DISK_KIND; do",
      "  if [ \"$NAME\" = \"" + current + "\" ]; then",
      "    CUR_ENA=\"$T_ENA\"; CUR_NVME=\"$T_NVME\"; CUR_BOOTS=\"$T_BOOTS\"",
      "    CUR_STORE=\"$T_STORE\"; CUR_DISKS=\"$T_DISKS\"; CUR_DISK_GB=\"$T_DISK_GB\"; CUR_DISK_KIND=\"$T_DISK_KIND\"",
      "  fi",
      "  if [ \"$NAME\" = \"" + target +
          "\" ]; then NEW_ENA=\"$T_ENA\"; NEW_NVME=\"$T_NVME\"; NEW_ARCHS=\"$T_ARCHS\"; NEW_BOOTS=\"$T_BOOTS\"; fi",
      "done <<< \"$TYPES\"",
      "if [ -z \"$CUR_ENA\" ] || [ -z \"$NEW_ENA\" ]; then",
      "  refuse \"what " + current + " and " + target + " support could not be read\"",
      "fi",
      "# Unknown is not none: the stop could erase volumes nobody was told of",
      "if [ \"$CUR_STORE\" != \"True\" ] && [ \"$CUR_STORE\" != \"False\" ]; then",
      "  refuse \"whether " + current + " has instance-store volumes could not be read\"",
      "fi",
      "# A type that requires ENA does not start an instance without ENA support (one that runs on such a",
      "# type has it)",
      "if [ \"$NEW_ENA\" = \"required\" ] && [ \"$ENA\" != \"True\" ] && [ \"$CUR_ENA\" != \"required\" ]; then",
      "  refuse \"" + target + " requires ENA (the Elastic Network Adapter) and " + id +
          " does not have ENA support enabled; install the ENA driver in its operating system and enable its ENA "
          "support first\"",
      "fi",
      "case \",$NEW_ARCHS,\" in",
      "  *\",$ARCH,\"*) ;;",
      "  *) refuse \"" + target + " runs on $NEW_ARCHS, not on $ARCH, the architecture of " + id + "\" ;;",
      "esac",
      "# The boot mode it starts in now, else the one its image asks for; when neither is known it starts in",
      "# one of the modes " + current + " supports, so " + target + " must support each of them",
      "BOOT=\"$BOOT_NOW\"",
      "if [ \"$BOOT\" = \"None\" ] || [ -z \"$BOOT\" ]; then BOOT=\"$BOOT_SET\"; fi",
      "case \"$BOOT\" in",
      "  legacy-bios | uefi) NEEDED=\"$BOOT\" ;;",
      "  uefi-preferred) NEEDED=\"\" ;;",
      "  *) NEEDED=\"$CUR_BOOTS\" ;;",
      "esac",
      "for MODE in ${NEEDED//,/ }; do",
      "  case \",$NEW_BOOTS,\" in",
      "    *\",$MODE,\"*) ;;",
      "    *) refuse \"" + target + " boots in $NEW_BOOTS, not in $MODE, the boot mode of " + id + "\" ;;",
      "  esac",
      "done",
  });
  // The last refusal before the notes: an owner may have tagged the instance to keep it since the scan.
  for (auto& line : tag_recheck_lines(OwnTags::EC2, c.instance_id.text, c.region.text, "Instance " + id,
                                      c.finding, c.parking))
    out.push_back(std::move(line));
  // These notes only print; the change goes on. The ENA note can speak of enabled support because,
  // with CUR_ENA unsupported and NEW_ENA required, the earlier ENA test has already refused an
  // instance whose ENA is not True.
  out.insert(out.end(), {
      "# What the AWS API cannot show: the drivers inside the operating system",
      "if [ \"$NEW_NVME\" = \"required\" ] && [ \"$CUR_NVME\" != \"required\" ] && [ \"$CUR_NVME\" != \"supported\" ]; then",
      "  echo \"NOTE: " + target + " presents EBS volumes as NVMe devices and " + current +
          " does not. The AWS API cannot show whether the operating system of " + id +
          " has the NVMe driver, nor whether /etc/fstab mounts its volumes by UUID or label rather than by "
          "/dev/sd* or /dev/xvd* names: check both on the instance.\"",
      "fi",
      "if [ \"$NEW_ENA\" = \"required\" ] && [ \"$CUR_ENA\" = \"unsupported\" ]; then",
      "  echo \"NOTE: " + id + " has ENA support enabled, but " + current +
          " has no ENA. The AWS API cannot show whether its operating system loads the ENA driver: check it "
          "on the instance.\"",
      "fi",
  });
  // instance_store_loss relies on STATE, refuse and the CUR_STORE and CUR_DISK variables set
  // above, type_change_steps on STATE; renaming one here breaks them there.
  return out;
}

// Acts only on a running instance, since type_change_steps does not stop one that is already
// stopped. STORE describes the first disk entry of the current type: a count of 2, a size of 300
// and the kind ssd read "2 x 300 GB ssd".
std::vector<std::string> instance_store_loss(const InstanceTypeChange& c, bool ask) {
  const std::string& id = c.instance_id.sanitized;
  const std::string& current = c.current.sanitized;
  std::vector<std::string> out = {
      "# The instance store lives on the host the instance runs on: the stop erases every instance-store",
      "# volume of " + id + " for good, and no image or snapshot holds what is on them",
      "if [ \"$STATE\" = \"running\" ] && [ \"$CUR_STORE\" = \"True\" ]; then",
      "  STORE=\"$CUR_DISKS x $CUR_DISK_GB GB $CUR_DISK_KIND\"",
      "  echo \"WARNING: " + current + " has instance-store volumes ($STORE). Stopping " + id +
          " erases the data on each instance-store volume it has (disks such as /dev/nvme1n1 or /dev/xvdb in its "
          "operating system, often mounted at /mnt): that data is lost for good.\"",
  };
  // Only the exact word ERASE goes on. When input ends, read fails and the || empties
  // CONFIRM_STORE, so a run with nobody to answer is refused. Without ask there is no way past for
  // a running instance whose type has such volumes.
  if (ask)
    out.insert(out.end(), {
        "  read -r -p \"Type ERASE to confirm that the data on the instance-store volumes of " + id +
            " may be lost: \" CONFIRM_STORE || CONFIRM_STORE=\"\"",
        "  if [ \"$CONFIRM_STORE\" != \"ERASE\" ]; then",
        "    refuse \"the stop would erase its instance-store volumes ($STORE), and that loss was not confirmed\"",
        "  fi",
    });
  else
    out.push_back("  refuse \"the stop would erase its instance-store volumes ($STORE): run the proposed script, "
                  "which asks to confirm that loss\"");
  out.push_back("fi");
  return out;
}

// EC2 changes the type only of a stopped instance, which fixes the order stop, wait, modify,
// start. The caller's line done comes last, after the waits for both status checks.
std::vector<std::string> type_change_steps(const InstanceTypeChange& c, const std::string& done) {
  const std::string& id = c.instance_id.sanitized;
  const std::string& current = c.current.sanitized;
  const std::string& target = c.target.sanitized;
  std::vector<std::string> out;
  // The exit ends the whole script, so neither the stop and start below nor done is reached for a
  // stopped instance.
  if (c.stopped_allowed)
    out.insert(out.end(), {
        "if [ \"$STATE\" = \"stopped\" ]; then",
        "  " + modify_to(c, c.target),
        "  echo \"Instance " + id + " changed to " + target +
            " and left stopped, as it was: its status checks run when it is next started.\"",
        "  exit 0",
        "fi",
        "",
    });
  // put_back clears the trap first so that a failure inside it cannot call it again. NOW decides
  // how much to undo: if the wait for the stop fails, the type is still the current one and a
  // start is enough; if the status checks fail on the target, it stops the instance, changes the
  // type back and starts it. An unreadable type becomes unknown and takes the longer way. The exit
  // status is 1 even after a good recovery, as the change was not made. Clearing the trap before
  // done keeps a failure there from undoing a finished change.
  out.insert(out.end(), {
      "# Once the stop is requested, any failure (the type change, the start, the instance not reaching",
      "# running or not passing its status checks) puts " + current + " back and starts the instance again",
      "put_back() {",
      "  trap - ERR",
      "  echo \"The change of " + id + " to " + target + " did not complete; putting " + current + " back.\" >&2",
      "  NOW=$(aws ec2 describe-instances" + at(c) +
          " --query 'Reservations[0].Instances[0].InstanceType' --output text) || NOW=unknown",
      "  if [ \"$NOW\" != \"" + current + "\" ]; then",
      "    aws ec2 stop-instances" + at(c) + " || true",
      "    aws ec2 wait instance-stopped" + at(c) + " || true",
      "    if ! " + modify_to(c, c.current) + "; then",
      "      echo \"ERROR: " + id + " could not be put back on " + current +
          " (it is on $NOW): change its type back and start it by hand.\" >&2",
      "      exit 1",
      "    fi",
      "  fi",
      "  if aws ec2 start-instances" + at(c) + " && aws ec2 wait instance-running" + at(c) +
          " && aws ec2 wait instance-status-ok" + at(c) + "; then",
      "    echo \"" + id + " is back on " + current + ", running and passing its status checks.\" >&2",
      "  else",
      "    echo \"ERROR: " + id + " is back on " + current +
          " but has not started and passed its status checks: check it by hand.\" >&2",
      "  fi",
      "  exit 1",
      "}",
      "aws ec2 stop-instances" + at(c),
      "trap put_back ERR",
      "aws ec2 wait instance-stopped" + at(c),
      modify_to(c, c.target),
      "aws ec2 start-instances" + at(c),
      "aws ec2 wait instance-running" + at(c),
      "# Running is not enough: an instance that cannot be reached on " + target +
          " (a missing driver) fails its status checks",
      "aws ec2 wait instance-status-ok" + at(c),
      "aws ec2 wait system-status-ok" + at(c),
      "trap - ERR",
      done,
  });
  return out;
}

}  // namespace drossmark::rules::kit
