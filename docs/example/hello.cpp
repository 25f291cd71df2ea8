// The first page's example: store a record, read it back.
#include <cstdio>
#include <memory>
#include <string>

#include <vellorix/db.h>

int main()
{
    vellorix::Options options;
    options.create_if_missing = true;
    std::unique_ptr<vellorix::DB> db;
    vellorix::Status s = vellorix::DB::Open(options, "hello.zud", &db);
    if (s)
        s = db->Put({}, {1, 42}, "hello, world"); // class 1, OID 42
    std::string value;
    if (s)
        s = db->Get({1, 42}, &value);
    std::printf("%s\n", s ? value.c_str() : s.ToString().c_str());
    return s ? 0 : 1;
}
