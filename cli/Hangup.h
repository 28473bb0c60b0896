#pragma once

// SIGHUP as logrotate's postrotate sends it: the run reopens its output files by their names,
// so that the moved-away file is left complete and the next lines go to a new one.
namespace cli {

class HangupScope {
  public:
    // Installs the handler only when `reopenable` (the run writes to files); otherwise SIGHUP
    // keeps its disposition, and a terminal's hang-up still ends the run.
    explicit HangupScope(bool reopenable);
    ~HangupScope();
    HangupScope(const HangupScope&) = delete;
    HangupScope& operator=(const HangupScope&) = delete;

    // True once for any number of SIGHUPs since the last call.
    static bool Take();

  private:
    bool installed;
};

}  // namespace cli
