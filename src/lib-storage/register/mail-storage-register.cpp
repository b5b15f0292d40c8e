// Registration of the storage and mailbox list classes. The order is the lookup order of a
// location without a driver name: the first class whose autodetection accepts it wins.
#include "lib.h"
#include "mail-storage.h"
#include "mailbox-list.h"
#include "mailbox-list-fs.h"
#include "mailbox-list-maildir.h"
#include "maildir-storage.h"
#include "mbox-storage.h"
#include "skiv-storage.h"
#include "nyrel-storage.h"
#include "index-mailbox-list.h"
#include "raw-storage.h"
#include "shared-storage.h"
#include "mail-storage-register.h"

void mail_storage_register_all(void)
{
	mail_storage_class_register(&maildir_storage);
	mail_storage_class_register(&mbox_storage);
	mail_storage_class_register(&skiv_storage);
	mail_storage_class_register(&nyrel_storage);
	mail_storage_class_register(&shared_storage);
	mail_storage_class_register(&raw_storage);
}

void mailbox_list_register_all(void)
{
	mailbox_list_register(&maildir_mailbox_list);
	mailbox_list_register(&imapdir_mailbox_list);
	mailbox_list_register(&fs_mailbox_list);
	mailbox_list_register(&shared_mailbox_list);
	index_mailbox_list_init();
}
