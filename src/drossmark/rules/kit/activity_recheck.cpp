/*
 * Writes shell passages that ask CloudWatch again about a resource before a script changes it. The
 * window lines set START and END, which both metric passages read, so they must come earlier in
 * the same script. Each metric passage goes on only for one exact answer, "0" or "False", and
 * exits with status 1 on other output.
 */
#include "drossmark/rules/kit/activity_recheck.hpp"

#include "drossmark/rules/kit/account_guard.hpp"

namespace drossmark::rules::kit {

std::string recheck_window_lines(int days) {
  const std::string n = std::to_string(days);
  // For 30 days GNU date gets "30 days ago"; where that form fails, its error is hidden and BSD
  // date gets -v-30d.
  return "START=$(date -u -d '" + n + " days ago' +%Y-%m-%dT%H:%M:%SZ 2>/dev/null || date -u -v-" + n +
         "d +%Y-%m-%dT%H:%M:%SZ)\n"
         "END=$(date -u +%Y-%m-%dT%H:%M:%SZ)";
}

std::string metric_recheck_lines(const MetricRecheck& r) {
  std::string dimensions;
  for (const auto& d : r.dimensions) dimensions += " " + d;
  const std::string days = std::to_string(r.days);
  // A period of 86400 seconds gives one datapoint per day, so the length of the filtered list is a
  // number of days. The backticks mark a JMESPath literal and are escaped because the shell would
  // run them as a command inside double quotes.
  return "ACTIVE_DAYS=$(aws cloudwatch get-metric-statistics --region " + r.region + " \\\n" +
         "  --namespace " + std::string(r.metric_namespace) + " --metric-name " + std::string(r.metric) +
         " \\\n" + "  --dimensions" + dimensions + " \\\n" +
         "  --start-time \"$START\" --end-time \"$END\" --period 86400 --statistics Sum \\\n"
         "  --query \"length(Datapoints[?Sum > \\`0\\`])\" --output text)\n"
         "if [ \"$ACTIVE_DAYS\" != \"0\" ]; then\n"
         "  echo \"" +
         r.subject + " " + r.activity + " on $ACTIVE_DAYS day(s) of the last " + days + " (" +
         std::string(r.metric_namespace) + "/" + std::string(r.metric) +
         "), so it is not idle; nothing was changed.\" >&2\n"
         "  exit 1\n"
         "fi";
}

std::string metric_total_recheck_lines(const MetricRecheck& r, long long below) {
  std::string dimensions;
  for (const auto& d : r.dimensions) dimensions += " " + d;
  const std::string limit = std::to_string(below);
  // With below at 1000, a total of 1000 answers True and stops the script, while 999 answers False
  // and lets it go on. A window without datapoints sums to 0.
  return "AT_OR_ABOVE=$(aws cloudwatch get-metric-statistics --region " + r.region + " \\\n" +
         "  --namespace " + std::string(r.metric_namespace) + " --metric-name " + std::string(r.metric) +
         " \\\n" + "  --dimensions" + dimensions + " \\\n" +
         "  --start-time \"$START\" --end-time \"$END\" --period 86400 --statistics Sum \\\n"
         "  --query \"sum(Datapoints[].Sum) >= \\`" + limit + "\\`\" --output text)\n"
         "if [ \"$AT_OR_ABOVE\" != \"False\" ]; then\n"
         "  echo \"" +
         r.subject + " had a total of " + limit + " or more in the last " + std::to_string(r.days) + " days (" +
         std::string(r.metric_namespace) + "/" + std::string(r.metric) +
         "), so it is not idle; nothing was changed.\" >&2\n"
         "  exit 1\n"
         "fi";
}

}  // namespace drossmark::rules::kit
