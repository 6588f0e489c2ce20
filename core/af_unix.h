// core/af_unix.h: one running instance per user and base session.
//
// The first start of the program for a user and base session becomes the
// master: it listens on a local socket, and every later start connects to
// it, hands over its console and only forwards bytes from then on. The
// socket lives in a directory of the user's own, mode 0700: under
// $XDG_RUNTIME_DIR when that names an absolute path, else /tmp/zemta-UID. The
// directory must be a real directory (not a symlink) owned by the user and
// closed to everyone else, or nothing is shared: whoever reaches the socket
// gets a session that can run programs as the user. The master also checks
// every peer's user id and drops any other.
//
// A socket left behind by a master that died refuses connections; the
// next start removes it and listens in its place. A lock file next to the
// socket keeps two starts from deciding at the same time.
//
// Nothing read from the socket is interpreted here: the accepted socket is
// handed to the caller, whose terminal checks every event it reads.
//
// Main thread only.
#pragma once

// Called with each accepted connection's socket, which it takes over.
using instance_accept_fn = void (*)(int fd);

// The socket of the running master for `base`, when there is one: this
// process is then its client. Otherwise -1: this process is the master,
// listening (and calling accept for each peer) if it could.
int instance_listen_or_connect(int base, instance_accept_fn accept);

// Stops listening and removes the socket, unless another master has since
// put its own in its place.
void instance_close();

// The directory of the sockets, made if needed, into buf (size bytes);
// 0, or -1 (reported) when it is missing, unsafe or the name is too long.
int instance_directory(char *buf, int size);
