// viewer/info.h: the document and header information boxes.
//
// Both describe the current location from its entry in the memory cache:
// the document information gives its URL, size, code page, a few header
// fields, the TLS cipher and the selected link; the header information
// shows the response header as the server sent it.
//
// Main thread only.
#pragma once

struct frame_view;
struct location;
struct session;
struct terminal;

// The "Info" box of the current location and the focused view.
void document_info(session *ses);
// The "Info" box of loc (none: "You are nowhere!"), with the code page of
// the document that shows it and the selected link of v (either may be
// null).
void location_info_box(session *ses, location *loc, frame_view *v);
// The "Header info" box of the current location.
void header_info(session *ses);
