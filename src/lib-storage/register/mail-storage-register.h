// Makes every storage class and mailbox list class of the system known to the storage
// framework. Called once, after mail_storage_init(); nothing here fails.
#ifndef MAIL_STORAGE_REGISTER_H
#define MAIL_STORAGE_REGISTER_H

void mail_storage_register_all(void);
void mailbox_list_register_all(void);

#endif
