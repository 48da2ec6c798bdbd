// Tunable numbers of the daemon. Constants with a published name (CHECK_INTERVAL_DEFAULT,
// CONFIG_FLAG_EXIT, STATE_EXPIRE_SECS, METRIC_BACKOFF_SECS and the like) keep it; every
// other constant of the project is kCamelCase (ARCHITECTURE.md, "Naming").
#pragma once

namespace rookwatchd {

// Target period of one scheduler pass, in seconds.
inline constexpr int CHECK_INTERVAL_DEFAULT = 60;
// A pass is followed by an expiry feed when more than this many seconds have passed
// since the last one.
inline constexpr int kExpiryFeedInterval = 120;
// Shortest sleep between two passes, in seconds.
inline constexpr int kMinSleepSecs = 1;
// How long every thread loop waits for a queue element before it looks at the exit bit.
inline constexpr int kQueueTakeTimeoutSecs = 5;
inline constexpr int METRIC_BACKOFF_SECS = 300;
inline constexpr int STATE_EXPIRE_SECS = 840;
// The exit bit in Config::flags: the scheduler, the workers and the expiry thread stop
// (a worker finishes the run in hand).
inline constexpr int CONFIG_FLAG_EXIT = 1;
// The drain bit in Config::flags, set once every producer of alert_queue and
// metric_queue has ended (or was abandoned): the alert and metrics loops deliver what is
// queued and end.
inline constexpr int kConfigFlagDrain = 2;
// Set when the alert thread has ended: nothing more comes on alertmanager_queue.
inline constexpr int kConfigFlagAlertsDone = 4;
// An orderly stop is over within this many seconds of the signal; a thread still busy
// then is abandoned.
inline constexpr int kShutdownGraceSecs = 20;
// Of that time, the workers and the expiry thread get this much to finish what they
// hold; the rest is for delivering what they queued.
inline constexpr int kProducerGraceSecs = 12;
// Default and largest number of rule workers.
inline constexpr int kWorkerThreadsDefault = 2;
inline constexpr int kWorkerThreadsMax = 50;
// Default time limit of one scriptlet, in seconds (tuning.scriptlet_timeout).
inline constexpr int kScriptletTimeLimitSecs = 10;

}  // namespace rookwatchd
