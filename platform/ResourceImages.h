// Stand-in for the icon and bitmap resources of a module (FindResource with
// RT_GROUP_ICON and RT_BITMAP, LoadImage, LoadIcon).  The module's images
// are drawn by code into static storage the first time each is asked for,
// so every module that links this library carries them and no file is
// read.  They are language-neutral: one set serves every language.
//
// Ids: bitmap 161 (the banner); icon groups 110 (the main icon), 116 (the
// pause icon), 127, 128 and the three series 140-147, 150-157 and 173-180.
// Every icon group holds images of 16, 32, 48 and 64 pixels.  These are
// placeholders: each id gets its own colour and a band pattern made of the
// bits of its id, so that images are told apart by their pixels; a
// re-branded module carries other images.
#pragma once

#include <cstdint>

// Resource types, with the system's numbers.
#define RESOURCE_TYPE_BITMAP 2
#define RESOURCE_TYPE_GROUP_ICON 14

// One image: width x height pixels, rows top first, each pixel a 32-bit
// word 0xAARRGGBB (bytes B, G, R, A in memory: BGRA), alpha not
// premultiplied.  Icons are square and transparent (alpha 0) outside their
// round face; bitmaps are opaque.
struct ResourceImage
{
    uint32_t type; // RESOURCE_TYPE_BITMAP or RESOURCE_TYPE_GROUP_ICON
    uint32_t id;
    uint32_t width;
    uint32_t height;
    const uint32_t* pixels;
};

// Size of the banner bitmap.
#define RESOURCE_BITMAP_WIDTH 128
#define RESOURCE_BITMAP_HEIGHT 32

// An image of the own module: a bitmap by its id and size 0 (a bitmap has
// one size), or the image of an icon group with exactly that pixel size.
// Null for unknown types, ids and sizes.  The record lives for the process
// and may be shared by all threads.
const ResourceImage* ResourceImageFind(uint32_t type, uint32_t id, uint32_t size);
