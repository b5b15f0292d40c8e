// Tests of the flag operators of the storage header included before the index header:
// a complement stays a value of its enumeration.
#include "lib.h"
#include "mail-storage.h"
#include "mail-index.h"

#include <gtest/gtest.h>

namespace {

TEST(MailStorageFlagsTest, ComplementStaysInTheEnumeration)
{
	enum mail_flags flags = MAIL_SEEN | MAIL_DELETED | MAIL_RECENT;

	EXPECT_EQ((unsigned int)~MAIL_SEEN, 0xf7U);
	flags &= ~MAIL_RECENT;
	EXPECT_EQ(flags, MAIL_SEEN | MAIL_DELETED);

	enum mailbox_sync_flags sync = MAILBOX_SYNC_FLAG_FAST | MAILBOX_SYNC_FLAG_FULL_READ;
	sync &= ~MAILBOX_SYNC_FLAG_FAST;
	EXPECT_EQ(sync, MAILBOX_SYNC_FLAG_FULL_READ);
}

}
