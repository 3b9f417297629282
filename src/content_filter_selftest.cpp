// kelvora_content_filter_selftest: the content filter's self-test on the
// shipped rules (config/gray_industry_filter.json below the program's root
// folder), printed as the self-test prints it. Exit code 0 when every verdict
// is the expected one, 1 otherwise (also when the rules cannot be read: the
// built-in rules block none of the samples).
#include <iostream>

#include "services/text/content_filter.hpp"

int main() {
  using namespace kelvora::services;
  try {
    ContentFilter filter(default_content_rules_path());
    const bool as_expected = run_content_filter_self_test(filter, std::cout);
    std::cout.flush();
    return as_expected ? 0 : 1;
  } catch (const std::exception& e) {
    std::cerr << "内容审核自检失败: " << e.what() << '\n';
    return 1;
  }
}
