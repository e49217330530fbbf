//! The allocator of this library's Rust code. The `aec3` crate allocates some
//! 52 small blocks (24 bytes to 1 KiB: FFT scratch, the delay estimator's and
//! the render queue's vectors) in every 10 ms block it processes, and it runs
//! on the sound server's thread, where malloc may lock or call the system. So
//! inside `real_time` those come from a fixed arena in size classes, taken and
//! given back lock-free; everything else goes to the system's allocator.

use std::alloc::{GlobalAlloc, Layout, System};
use std::cell::{Cell, UnsafeCell};
use std::sync::atomic::{AtomicU32, AtomicU64, AtomicUsize, Ordering};

/// Block size and count per class; each class starts at a multiple of its size.
const CLASSES: [(usize, usize); 5] = [
    (64, 4096),
    (256, 1024),
    (1024, 512),
    (4096, 128),
    (16384, 32),
];
const LARGEST: usize = CLASSES[CLASSES.len() - 1].0;
const ALIGN: usize = 64;

const fn arena_bytes() -> usize {
    let mut total = 0;
    let mut k = 0;
    while k < CLASSES.len() {
        total += CLASSES[k].0 * CLASSES[k].1;
        k += 1;
    }
    total
}
const fn block_count() -> usize {
    let mut total = 0;
    let mut k = 0;
    while k < CLASSES.len() {
        total += CLASSES[k].1;
        k += 1;
    }
    total
}
const ARENA_BYTES: usize = arena_bytes();

/// Zeroed static memory: no page is backed until it is used.
#[repr(C, align(16384))]
struct Arena(UnsafeCell<[u8; ARENA_BYTES]>);
unsafe impl Sync for Arena {}
static ARENA: Arena = Arena(UnsafeCell::new([0; ARENA_BYTES]));

/// Each class's free blocks: a stack of block numbers, one more than the
/// block's (0: empty), under a count of changes against ABA.
static HEADS: [AtomicU64; CLASSES.len()] = [const { AtomicU64::new(0) }; CLASSES.len()];
/// Blocks of each class never handed out yet, taken in order.
static FRESH: [AtomicU32; CLASSES.len()] = [const { AtomicU32::new(0) }; CLASSES.len()];
/// The block below each free block on its stack.
static LINKS: [AtomicU32; block_count()] = [const { AtomicU32::new(0) }; block_count()];
static FALLBACKS: AtomicUsize = AtomicUsize::new(0);
static SERVED: AtomicUsize = AtomicUsize::new(0);

thread_local! {
    static REAL_TIME: Cell<bool> = const { Cell::new(false) };
}

struct Class {
    size: usize,
    count: usize,
    offset: usize,
    first_link: usize,
}

fn class(k: usize) -> Class {
    let (mut offset, mut first_link) = (0, 0);
    for &(size, count) in &CLASSES[..k] {
        offset += size * count;
        first_link += count;
    }
    Class {
        size: CLASSES[k].0,
        count: CLASSES[k].1,
        offset,
        first_link,
    }
}

fn base() -> *mut u8 {
    ARENA.0.get().cast()
}

fn take(k: usize) -> Option<*mut u8> {
    let c = class(k);
    let head = &HEADS[k];
    let mut h = head.load(Ordering::Acquire);
    let index = loop {
        let top = (h & 0xffff_ffff) as usize;
        if top == 0 {
            let fresh = FRESH[k].fetch_update(Ordering::AcqRel, Ordering::Acquire, |f| {
                ((f as usize) < c.count).then_some(f + 1)
            });
            break fresh.ok()? as usize;
        }
        let below = LINKS[c.first_link + top - 1].load(Ordering::Relaxed) as u64;
        let next = ((h >> 32).wrapping_add(1) << 32) | below;
        match head.compare_exchange_weak(h, next, Ordering::AcqRel, Ordering::Acquire) {
            Ok(_) => break top - 1,
            Err(now) => h = now,
        }
    };
    Some(unsafe { base().add(c.offset + index * c.size) })
}

fn give_back(ptr: *mut u8) {
    let at = ptr as usize - base() as usize;
    let k = (0..CLASSES.len())
        .rfind(|&k| class(k).offset <= at)
        .unwrap_or(0);
    let c = class(k);
    let index = (at - c.offset) / c.size;
    let head = &HEADS[k];
    let mut h = head.load(Ordering::Acquire);
    loop {
        LINKS[c.first_link + index].store(h as u32, Ordering::Relaxed);
        let next = ((h >> 32).wrapping_add(1) << 32) | (index as u64 + 1);
        match head.compare_exchange_weak(h, next, Ordering::AcqRel, Ordering::Acquire) {
            Ok(_) => return,
            Err(now) => h = now,
        }
    }
}

fn in_arena(ptr: *mut u8) -> bool {
    let at = ptr as usize;
    at >= base() as usize && at < base() as usize + ARENA_BYTES
}

fn in_real_time() -> bool {
    REAL_TIME.try_with(Cell::get).unwrap_or(false)
}

pub struct Pool;

unsafe impl GlobalAlloc for Pool {
    unsafe fn alloc(&self, layout: Layout) -> *mut u8 {
        if !in_real_time() {
            return unsafe { System.alloc(layout) };
        }
        if layout.size() <= LARGEST && layout.align() <= ALIGN {
            let first = CLASSES
                .iter()
                .position(|&(size, _)| size >= layout.size())
                .unwrap_or(0);
            if let Some(ptr) = (first..CLASSES.len()).find_map(take) {
                SERVED.fetch_add(1, Ordering::Relaxed);
                return ptr;
            }
        }
        FALLBACKS.fetch_add(1, Ordering::Relaxed);
        unsafe { System.alloc(layout) }
    }

    unsafe fn dealloc(&self, ptr: *mut u8, layout: Layout) {
        if in_arena(ptr) {
            give_back(ptr);
        } else {
            unsafe { System.dealloc(ptr, layout) }
        }
    }

    unsafe fn realloc(&self, ptr: *mut u8, layout: Layout, size: usize) -> *mut u8 {
        if !in_arena(ptr) && !in_real_time() {
            return unsafe { System.realloc(ptr, layout, size) };
        }
        let grown = unsafe { Layout::from_size_align_unchecked(size, layout.align()) };
        let moved = unsafe { self.alloc(grown) };
        if !moved.is_null() {
            unsafe {
                std::ptr::copy_nonoverlapping(ptr, moved, layout.size().min(size));
                self.dealloc(ptr, layout);
            }
        }
        moved
    }
}

#[global_allocator]
static POOL: Pool = Pool;

/// Runs `f` with its allocations served from the arena.
pub fn real_time<R>(f: impl FnOnce() -> R) -> R {
    struct Leave;
    impl Drop for Leave {
        fn drop(&mut self) {
            REAL_TIME.with(|on| on.set(false));
        }
    }
    REAL_TIME.with(|on| on.set(true));
    let _leave = Leave;
    f()
}

/// Allocations inside `real_time` that the arena could not serve, ever.
pub fn fallbacks() -> usize {
    FALLBACKS.load(Ordering::Relaxed)
}

/// Allocations the arena served, ever.
pub fn served() -> usize {
    SERVED.load(Ordering::Relaxed)
}
