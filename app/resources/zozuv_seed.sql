-- The settings file that ships with Orvessa: one row per setting, the value a number. These rows are the one
-- place of the shipped settings: the build also writes them into the page (page_with_settings.cmake), whose
-- settings tab shows them for a setting the customer's file lacks or cannot give. Keep each row as plain as
-- those below (a name in quotes, a number); the build refuses any other form.
-- autostart   start Orvessa at login (1) or not (0)
-- startcheck  check the computer when the page starts (1) or not (0)
-- close       closing the window ends Orvessa (0) or keeps it in the status bar (1)
-- update      look for updates (1) or not (0)
-- onestart    the first start has not yet been seen (1)
-- usertype    personal (0) or corporate (1) customer
-- last_keytype the key type last chosen on the page, -1 for none
create table flag1 (
  id   integer primary key autoincrement,
  name text not null,
  type integer
);
insert into flag1 (name, type) values ('autostart', 0);
insert into flag1 (name, type) values ('startcheck', 1);
insert into flag1 (name, type) values ('close', 1);
insert into flag1 (name, type) values ('update', 1);
insert into flag1 (name, type) values ('onestart', 1);
insert into flag1 (name, type) values ('usertype', 0);
insert into flag1 (name, type) values ('last_keytype', -1);
