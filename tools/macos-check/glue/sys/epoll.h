/* A Linux-only header: a Mac has none, so the check fails where it is used. */
#error "<sys/epoll.h> is Linux-only"
