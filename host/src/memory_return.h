#pragma once
// Handing freed memory back to the system. After a client with a lot of
// output waiting has been closed over its limit, the allocator keeps the freed pages for
// reuse; return_freed_memory() asks it to give them back, shortly after
// (requests close together are served by one pass, on a thread of its own,
// so no loop waits for it).
//
// Thread rules: any thread.

namespace webconfigd {

void return_freed_memory();

}  // namespace webconfigd
