#!/bin/sh
# Each program loads only the libraries of the floors it links: the G-code tools and the virtual
# printer carry no script engine, remote control, session bus or terminal library, and the
# console host carries no window toolkit or OpenGL. The standalone viewers carry the window toolkit
# but no script engine, remote control or terminal library, and the 2D viewer no OpenGL.
bin="$1"
status=0
check() {
  program="$1"; pattern="$2"
  found=$(ldd "$bin/$program" | awk '{print $1}' | grep -E "$pattern")
  if [ -n "$found" ]; then
    echo "$program loads libraries it does not use: $found"
    status=1
  fi
}
check gcoder 'lua|xmlrpc|dbus|readline|wx_|gtk|libGL'
check virtualprinter 'lua|xmlrpc|dbus|readline|wx_|gtk|libGL'
check stlinfo 'lua|xmlrpc|dbus|readline|wx_|gtk|libGL'
check plater 'lua|xmlrpc|dbus|readline|wx_|gtk|libGL|libX11|zip|cairo|rsvg|pugixml'
check larrick 'wx_|gtk|libGL|libX11'
check tolvane 'readline'
check gviz 'lua|xmlrpc|readline|libGL'
check gcview 'lua|xmlrpc|readline'
check excluder 'lua|xmlrpc|readline|libGL'
exit $status
