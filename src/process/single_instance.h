// One client per profile: a second start hands over to the running client,
// which brings its window to the front, and ends without starting the engine.
#pragma once

#include <QString>

namespace SingleInstance {

enum class TClaim {
  Primary,     // this run owns the profile; the hand-over channel opens with the GUI application
  HandedOver,  // the running client took over; this run ends
  NoAnswer,    // another live client holds the profile but did not answer
};

// `profile` is the profile folder (its absolute path names the channel).
// `holder` receives the running client's process id when one holds it.
TClaim Claim(const QString& profile, qint64* holder = nullptr);

// The channel's folder: private to the user (0700, owned by them), under
// XDG_RUNTIME_DIR or else the temporary folder; empty when neither is safe.
QString ChannelFolder();

}  // namespace SingleInstance
