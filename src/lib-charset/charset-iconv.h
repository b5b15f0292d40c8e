// The translation record behind the conversions of charset-utf8.h: an iconv handle to UTF-8.
// Sources that are already UTF-8 carry no handle and are only validated or case-folded.
#ifndef CHARSET_ICONV_H
#define CHARSET_ICONV_H

#include <iconv.h>

#include "charset-utf8.h"

struct charset_translation {
	// (iconv_t)-1 when the source is already UTF-8
	iconv_t cd;
	enum charset_flags flags;
};

#endif
