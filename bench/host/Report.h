// The markdown table of a results file: one line per measurement,
// "workload<TAB>system<TAB>value"; lines starting with '#' are notes.
#pragma once

#include <string>
#include <vector>

namespace velk_bench {

double Median(std::vector<double> values);
int WriteReport(const std::string& resultsPath, const std::string& outPath);

}  // namespace velk_bench
