// Running a built program as a real child process with an environment the
// test spells out in full, standard input from /dev/null and both outputs
// captured.
#ifndef BRISVANE_TESTS_SUPPORT_CHILD_PROCESS_H_
#define BRISVANE_TESTS_SUPPORT_CHILD_PROCESS_H_

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace brisvane::testing {

struct ChildResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs |argv| (argv[0] an absolute path) in |working_directory| with exactly
// |env| as its environment; nothing of the test's own environment leaks in.
// The outputs pass through files in |scratch|. Kills the child after 60 s.
ChildResult run_child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                      const std::filesystem::path& working_directory, const std::filesystem::path& scratch);

// While it lives, orphaned descendants of this test process (a grandchild
// whose parent was killed) are handed to this process instead of the
// system's first process, which in a container may never reap them. Linux
// only; elsewhere it does nothing.
class AdoptOrphans {
 public:
  AdoptOrphans();
  ~AdoptOrphans();
  AdoptOrphans(const AdoptOrphans&) = delete;
  AdoptOrphans& operator=(const AdoptOrphans&) = delete;
};

// Waits up to |seconds| for process group |pgid| to be empty, reaping the
// members this process adopted: true once kill(-pgid, 0) fails with ESRCH.
bool process_group_gone(long pgid, double seconds = 5.0);

}  // namespace brisvane::testing

#endif  // BRISVANE_TESTS_SUPPORT_CHILD_PROCESS_H_
