// For tests only: lowers the scrypt work factor of secrets-file writes so a test does not spend
// a second per write. Application code never includes this header.
#pragma once

namespace halvo {

void set_age_write_work_factor_for_tests(int work_factor);

}  // namespace halvo
