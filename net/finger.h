// net/finger.h: the finger client.
//
// One query line goes out ("/W", a space and the URL's user part when it
// has one, CR LF) and everything the server sends until it closes the
// connection is the document. No header text is stored, so the content
// type comes from the URL like that of any document without a header.
//
// Main thread only.
#pragma once

struct connection;

// The protocol table's handler of "finger" URLs.
void finger_handler(connection *c);
