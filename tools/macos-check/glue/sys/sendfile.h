/* A Linux-only header: a Mac has none, so the check fails where it is used. */
#error "<sys/sendfile.h> is Linux-only"
