// viewer/map_menu.h: the menu of an image map's links.
//
// When the document holding an image map has arrived, its map is read
// (document/image_map.h) and offered as a menu on the session's terminal;
// choosing an entry follows its link in its frame. The entries live until
// the menu goes: an invisible window below it frees them then.
//
// Main thread only.
#pragma once

struct cache_entry_rec;
struct session;

// Offers the map named `name` (or the first one) of the document in e,
// with the session's map base URL and default target. Nothing is shown
// when the entry holds no data or no such map.
void offer_image_map(session *ses, cache_entry_rec *e,
                     const unsigned char *name);
