// window_time TITLE_REGEX TIMEOUT_SECONDS LOG PROGRAM [ARG...]
//
// Starts PROGRAM, its output appended to the file LOG, in a process group
// of its own and prints the milliseconds
// from just before its exec to the moment a top-level window whose title
// (_NET_WM_NAME or WM_NAME) matches the extended regex is mapped on
// $DISPLAY, then ends the group (SIGTERM, SIGKILL after 5 s) and waits for
// it. The window is found from X events, not by polling: the root's
// substructure events give every top-level window as it is created and
// mapped, and each new window's property events give a title set after the
// map. Exits 0 with the figure on standard output; 1 when the program ended
// or the time ran out before such a window came (the program's own status
// on standard error), 2 on bad arguments or no display.
//
// The server has no window manager (a private Xvfb), so the application's
// top-level windows are children of the root.
#define _GNU_SOURCE
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <regex.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double NowMs(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000.0 + t.tv_nsec / 1e6;
}

// A window may go away between its event and our request: such errors are
// expected and change nothing.
static int IgnoreError(Display* display, XErrorEvent* error) {
  (void)display;
  (void)error;
  return 0;
}

static Atom netWmName, utf8String;

// Whether `window`'s title matches; its title is read fresh each time.
static int TitleMatches(Display* display, Window window, const regex_t* title) {
  int matches = 0;
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* value = NULL;
  if (XGetWindowProperty(display, window, netWmName, 0, 4096, False, utf8String, &type, &format,
                         &count, &after, &value) == Success &&
      value != NULL && type == utf8String) {
    matches = regexec(title, (const char*)value, 0, NULL, 0) == 0;
  }
  if (value != NULL) XFree(value);
  if (matches) return 1;
  char* name = NULL;
  if (XFetchName(display, window, &name) && name != NULL) {
    matches = regexec(title, name, 0, NULL, 0) == 0;
    XFree(name);
  }
  return matches;
}

static int Mapped(Display* display, Window window) {
  XWindowAttributes attributes;
  return XGetWindowAttributes(display, window, &attributes) &&
         attributes.map_state == IsViewable;
}

// Ends the program's group and reaps the program.
static void EndGroup(pid_t pid) {
  kill(-pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (waitpid(pid, NULL, WNOHANG) == pid) goto reaped;
    usleep(50000);
  }
  kill(-pid, SIGKILL);
  waitpid(pid, NULL, 0);
reaped:
  // What the program left behind in its group (a JVM it spawned) goes too.
  kill(-pid, SIGKILL);
}

int main(int argc, char** argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: window_time TITLE_REGEX TIMEOUT_SECONDS LOG PROGRAM [ARG...]\n");
    return 2;
  }
  regex_t title;
  if (regcomp(&title, argv[1], REG_EXTENDED | REG_NOSUB) != 0) {
    fprintf(stderr, "window_time: not a regex: %s\n", argv[1]);
    return 2;
  }
  double timeoutMs = atof(argv[2]) * 1000;
  const char* log = argv[3];
  char** program = argv + 4;
  Display* display = XOpenDisplay(NULL);
  if (display == NULL) {
    fprintf(stderr, "window_time: cannot open display %s\n", getenv("DISPLAY"));
    return 2;
  }
  XSetErrorHandler(IgnoreError);
  netWmName = XInternAtom(display, "_NET_WM_NAME", False);
  utf8String = XInternAtom(display, "UTF8_STRING", False);
  Window root = DefaultRootWindow(display);
  XSelectInput(display, root, SubstructureNotifyMask);
  XSync(display, False);

  double start = NowMs();
  pid_t pid = fork();
  if (pid < 0) {
    perror("window_time: fork");
    return 2;
  }
  if (pid == 0) {
    setpgid(0, 0);
    close(ConnectionNumber(display));
    int out = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) {
      fprintf(stderr, "window_time: cannot write %s: %s\n", log, strerror(errno));
      _exit(127);
    }
    execvp(program[0], program);
    fprintf(stderr, "window_time: cannot run %s: %s\n", program[0], strerror(errno));
    _exit(127);
  }
  setpgid(pid, pid);

  int found = 0, status = 0, ended = 0;
  while (!found && !ended) {
    while (!found && XPending(display)) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == CreateNotify && event.xcreatewindow.parent == root) {
        Window w = event.xcreatewindow.window;
        XSelectInput(display, w, PropertyChangeMask);
        // The title may have come before the selection took effect.
        found = Mapped(display, w) && TitleMatches(display, w, &title);
      } else if (event.type == MapNotify && event.xmap.event == root) {
        found = TitleMatches(display, event.xmap.window, &title);
      } else if (event.type == PropertyNotify &&
                 (event.xproperty.atom == netWmName || event.xproperty.atom == XA_WM_NAME)) {
        found = Mapped(display, event.xproperty.window) &&
                TitleMatches(display, event.xproperty.window, &title);
      }
    }
    if (found) break;
    double left = start + timeoutMs - NowMs();
    if (left <= 0) break;
    struct pollfd fd = {ConnectionNumber(display), POLLIN, 0};
    poll(&fd, 1, left < 100 ? (int)left + 1 : 100);
    if (waitpid(pid, &status, WNOHANG) == pid) ended = 1;
  }
  double ms = NowMs() - start;
  if (found) {
    printf("%.1f\n", ms);
    fflush(stdout);
    EndGroup(pid);
    return 0;
  }
  if (ended) {
    fprintf(stderr, "window_time: %s ended (status %d) before a window titled /%s/ came\n",
            program[0], WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), argv[1]);
    kill(-pid, SIGKILL);
    return 1;
  }
  fprintf(stderr, "window_time: no window titled /%s/ within %s s\n", argv[1], argv[2]);
  EndGroup(pid);
  return 1;
}
