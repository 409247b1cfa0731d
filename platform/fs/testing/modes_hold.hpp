// For tests of files the program may not read: root reads every file
// whatever its mode, so a test that runs as root drops, for the calling
// thread only and while the guard lives, the capabilities that let it pass
// over modes (CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH). As anyone else the
// guard does nothing: the modes hold already.
#pragma once

namespace platform::fs::testing {

class ModesHold {
 public:
  ModesHold();
  ~ModesHold();
  ModesHold(const ModesHold&) = delete;
  ModesHold& operator=(const ModesHold&) = delete;

 private:
  bool dropped_ = false;
  unsigned effective_ = 0;
};

}  // namespace platform::fs::testing
