/* A Linux-only header: a Mac has none, so the check fails where it is used. */
#error "<sys/timerfd.h> is Linux-only"
