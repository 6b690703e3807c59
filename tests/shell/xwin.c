/* Test helper for the X server the shell tests start:
 *   xwin find NAME   prints "<id> <viewable 0|1> <x> <y> <width> <height>" of the first
 *                    top-level window with that name, exit 1 when there is none;
 *   xwin close ID    asks the window to close as a window manager's close button does
 *                    (WM_DELETE_WINDOW). */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int Find(Display* d, const char* name) {
  Window root = DefaultRootWindow(d), parent, *children = NULL;
  unsigned int n = 0;
  if (!XQueryTree(d, root, &root, &parent, &children, &n)) return 1;
  for (unsigned int i = 0; i < n; i++) {
    char* wname = NULL;
    if (XFetchName(d, children[i], &wname) && wname) {
      const int match = strcmp(wname, name) == 0;
      XFree(wname);
      if (match) {
        XWindowAttributes a;
        XGetWindowAttributes(d, children[i], &a);
        printf("%lu %d %d %d %d %d\n", (unsigned long)children[i], a.map_state == IsViewable, a.x, a.y, a.width,
               a.height);
        XFree(children);
        return 0;
      }
    }
  }
  if (children) XFree(children);
  return 1;
}

static int Close(Display* d, Window w) {
  XEvent e;
  memset(&e, 0, sizeof e);
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = (long)XInternAtom(d, "WM_DELETE_WINDOW", False);
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, w, False, NoEventMask, &e);
  XSync(d, False);
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: xwin find NAME | xwin close ID\n");
    return 2;
  }
  Display* d = XOpenDisplay(NULL);
  if (!d) {
    fprintf(stderr, "xwin: cannot open the display\n");
    return 2;
  }
  int rc = 2;
  if (strcmp(argv[1], "find") == 0) rc = Find(d, argv[2]);
  if (strcmp(argv[1], "close") == 0) rc = Close(d, (Window)strtoul(argv[2], NULL, 10));
  XCloseDisplay(d);
  return rc;
}
