#pragma once
// Findings of one scan that price the same dollars.
//
// Several rules can look at one resource: a stopped instance priced with its volumes and a gp2 volume
// of that instance, an image and its own snapshot, two rules that each propose a new instance type.
// Each finding stays as its rule made it (its own monthly waste included); this pass only marks which
// findings share dollars, so that every total counts them once:
//   - a finding whose proposal removes a resource (terminate, delete, release) takes in every other
//     finding on that resource or on the parts it removes with it (an instance's volumes, an image's
//     snapshots): only the removal counts;
//   - findings that propose changing the same property of one resource (its instance type or class):
//     only the largest counts;
//   - findings that save different dollars on one resource (a smaller class and a support fee) both
//     count and are not marked.
// Marks, in the evidence of each finding that shares dollars:
//   "overlaps_with": the finding ids of the others that price the same dollars (a list of text);
//   "counted_in":    on a finding whose money is not counted, the id of the finding that counts it.
#include <optional>
#include <string>
#include <vector>

#include "drossmark/core/schemas.hpp"

namespace drossmark::core::overlap {

inline constexpr const char* OVERLAPS_WITH_KEY = "overlaps_with";
inline constexpr const char* COUNTED_IN_KEY = "counted_in";

// What a finding's proposal does to its resource.
enum class Action { REMOVE, CHANGE_TYPE, OTHER };

// From the rule id (and, for imported recommendations, their "action_type" evidence).
Action action_of(const schemas::Finding& finding);

// Marks the findings that share dollars, as above. Findings of different accounts or regions never
// share dollars. Marks set by an earlier run are replaced, so the pass can run again after findings
// were added or repriced. Findings whose evidence is not a map take no part.
void mark_overlaps(std::vector<schemas::Finding>& findings);

// False when the finding's money is counted under another finding ("counted_in" in its evidence).
bool counts_toward_totals(const schemas::Finding& finding);

// Money is rounded once, per finding, to cents; every total is the sum of those cents. A view that
// shows the rows (accounts, categories, priorities, findings) and their total then adds up to the
// cent, and two views that sum the same findings in another order give the same figure.

// The amount rounded to cents (half to even, as shown).
double in_cents(double amount);
// The sum of the amounts, each first rounded to cents, added as whole cents.
double sum_of_cents(const std::vector<double>& amounts);

// What the finding adds to a total: its monthly waste in cents (0.0 when unknown), or 0.0 when
// counted under another finding.
double counted_monthly_waste(const schemas::Finding& finding);
// Its adjusted monthly waste when counted and known; none otherwise.
std::optional<double> counted_adjusted_monthly_waste(const schemas::Finding& finding);

// Sum of counted_monthly_waste over the findings, in whole cents.
double counted_total(const std::vector<schemas::Finding>& findings);

// After the discount.
//
// A scan's --discount is a percentage off AWS's list prices (an enterprise agreement, private
// pricing), kept as the factor (100 - percent) / 100. It applies to money a finding prices at list
// price. Money read from the account's own bill is already what the account pays and counts as it
// is: CUR amortized costs ("cur-amortized"), Cost Explorer figures ("ce-amortized", and the
// commitments of the Savings Plans rules), recommendations imported with the account's own rates
// ("actual"). Every view that shows an after-discount figure (the scan's line, the envelope, the
// store's summary, the narrative, the reports) derives it here, or, in SQL, from
// after_discount_sql, which states the same rule.

// False for money taken from the bill (see above).
bool is_list_priced(const schemas::Finding& finding);

// The finding's monthly waste after the discount (0.0 when unknown): the estimate times the factor
// when the finding is list-priced and a factor is given, else the estimate unchanged (bit for bit,
// as the cost estimator leaves it without a discount). The finding's own adjusted amount is not
// read: findings of some rules carry none, and every finding must count in the total after discount.
double after_discount_monthly_waste(const schemas::Finding& finding, std::optional<double> discount_factor);

// What the finding adds to a total after discount, in cents: 0.0 when counted under another finding.
double counted_after_discount_monthly_waste(const schemas::Finding& finding,
                                            std::optional<double> discount_factor);

// Sum of counted_after_discount_monthly_waste over the findings, in whole cents.
double counted_after_discount_total(const std::vector<schemas::Finding>& findings,
                                    std::optional<double> discount_factor);

// A yearly figure: the monthly total (a sum of cents) times 12, rounded to cents. The scan, the
// envelope and the store's summary all derive their annual totals this way, so the yearly figure is
// twelve times the monthly one shown.
double annual_total(double monthly_total);

// The discount a factor stands for, as a person reads it: "20" for 0.8, "12.5" for 0.875.
std::string discount_percent_text(double discount_factor);

// The SQL value of one findings row's after-discount monthly waste (the rule above), counted once:
// NULL when counted_in is set, else rounded to cents by the store's SQL function `cents` (see
// in_cents). `discount_factor_sql` is the SQL value of the row's discount factor (NULL when none).
// Reads the columns estimated_monthly_waste_usd, pricing_basis, rule_id and counted_in.
std::string counted_after_discount_sql(const std::string& discount_factor_sql);

}  // namespace drossmark::core::overlap
