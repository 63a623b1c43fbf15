/*
 * Encodes a term's documents and counts as gaps, and decodes them again. Whole blocks are
 * bit-packed, each behind two width bytes, and the rest follows as varints. PostingsReader::next
 * returns a block at a time and then the rest, carrying the last document number from call to
 * call, and gives 0 at the end. The reader knows from the number of documents left which of the
 * two forms comes next, as nothing in the bytes marks the change.
 */
#include "store/postings.hpp"

namespace tallyrank {

void encode_postings(std::vector<unsigned char>& out, const std::uint32_t* doc,
                     const std::uint32_t* count, std::size_t n) {
    std::uint32_t gap[codec::block];
    std::uint32_t more[codec::block];
    std::int64_t last = -1;
    std::size_t i = 0;
    for (; i + codec::block <= n; i += codec::block) {
        std::uint32_t gap_or = 0;
        std::uint32_t more_or = 0;
        for (std::size_t j = 0; j < codec::block; ++j) {
            // Documents must strictly ascend. With last starting at -1, documents 3, 4, 9 give
            // gaps 3, 0, 4.
            gap[j] = static_cast<std::uint32_t>(static_cast<std::int64_t>(doc[i + j]) - last - 1);
            last = doc[i + j];
            more[j] = count[i + j] - 1;  // mod 2**32: a count of 0 takes 32 bits
            // The OR has the same highest bit as the largest value, so its width fits the whole
            // block.
            gap_or |= gap[j];
            more_or |= more[j];
        }
        const unsigned gap_width = codec::width_of(gap_or);
        const unsigned more_width = codec::width_of(more_or);
        out.push_back(static_cast<unsigned char>(gap_width));
        out.push_back(static_cast<unsigned char>(more_width));
        codec::pack(out, gap, gap_width);
        codec::pack(out, more, more_width);
    }
    // the rest as varints: at most 5 bytes of gap and 5 of count each
    const std::size_t at = out.size();
    out.resize(at + 10 * (n - i));
    unsigned char* p = out.data() + at;
    for (; i < n; ++i) {
        // The low bit says that the count is 1, which saves its varint: a gap of 4 with count 1 is
        // the single value 9, with count 3 it is 8 and then 1.
        const std::uint64_t g =
            static_cast<std::uint64_t>(static_cast<std::int64_t>(doc[i]) - last - 1);
        last = doc[i];
        p = codec::put_varint(p, g * 2 + (count[i] == 1 ? 1 : 0));
        if (count[i] != 1) {
            p = codec::put_varint(p, static_cast<std::uint32_t>(count[i] - 2));  // mod 2**32
        }
    }
    // Cuts the worst-case room back to the bytes written.
    out.resize(static_cast<std::size_t>(p - out.data()));
}

std::size_t PostingsReader::next(std::uint32_t* doc, std::uint32_t* count, bool defer) {
    try {
        return decode(doc, count, defer);
    } catch (Corrupt& e) {
        if (origin_ != nullptr) {
            e.set_origin(*origin_);
        }
        throw;
    }
}

// For use after a next() that deferred a whole block and before the following one, since each
// decode first clears deferred_.
void PostingsReader::deferred_counts(std::uint32_t* count) const {
    codec::unpack(deferred_, deferred_width_, count);
    for (std::size_t j = 0; j < codec::block; ++j) {
        count[j] += 1;  // mod 2**32
    }
}

std::size_t PostingsReader::decode(std::uint32_t* doc, std::uint32_t* count, bool defer) {
    deferred_ = nullptr;
    if (left_ == 0) {
        // The call after the last document also confirms that the encoding used up exactly its
        // bytes.
        if (p_ != end_) {
            throw Corrupt("postings: bytes left after the last document");
        }
        return 0;
    }
    if (left_ >= codec::block) {
        if (end_ - p_ < 2) {
            throw Corrupt("postings: a block runs past its section");
        }
        const unsigned gap_width = p_[0];
        const unsigned more_width = p_[1];
        if (gap_width > 32 || more_width > 32) {
            throw Corrupt("postings: a block's width exceeds 32 bits");
        }
        const std::size_t gap_bytes = codec::packed_bytes(gap_width);
        const std::size_t more_bytes = codec::packed_bytes(more_width);
        // At least 2 bytes are left here, so the subtraction cannot wrap. Both packed arrays are
        // covered before either is unpacked.
        if (static_cast<std::size_t>(end_ - p_) - 2 < gap_bytes + more_bytes) {
            throw Corrupt("postings: a block runs past its section");
        }
        codec::unpack(p_ + 2, gap_width, doc);
        std::int64_t at = last_;
        for (std::size_t j = 0; j < codec::block; ++j) {
            at += std::int64_t{1} + doc[j];
            doc[j] = static_cast<std::uint32_t>(at);
        }
        // The 64-bit sum only grows, so testing the block's last number covers all of them.
        if (at >= static_cast<std::int64_t>(docs_)) {
            throw Corrupt("postings: a document number beyond the segment");
        }
        last_ = at;
        // Deferring leaves `count` untouched for a whole block; the varint rest below fills it in
        // regardless.
        if (defer) {
            deferred_ = p_ + 2 + gap_bytes;
            deferred_width_ = more_width;
        } else if (count != nullptr) {
            codec::unpack(p_ + 2 + gap_bytes, more_width, count);
            for (std::size_t j = 0; j < codec::block; ++j) {
                count[j] += 1;  // mod 2**32
            }
        }
        p_ += 2 + gap_bytes + more_bytes;
        left_ -= codec::block;
        return codec::block;
    }
    const std::size_t n = static_cast<std::size_t>(left_);
    for (std::size_t j = 0; j < n; ++j) {
        const std::uint64_t v = codec::get_varint(p_, end_);
        const std::uint64_t gap = v >> 1;
        std::uint64_t c = 1;
        if ((v & 1) == 0) {
            const std::uint64_t more = codec::get_varint(p_, end_);
            if (more > UINT32_MAX) {
                throw Corrupt("postings: a count beyond 2**32 - 1");
            }
            // Undoes the writer's subtraction: a count of 0 was stored as 2**32 - 2 and wraps back
            // to 0.
            c = static_cast<std::uint32_t>(more + 2);  // mod 2**32
        }
        // Testing the gap alone first bounds it, so the signed sum after it cannot overflow.
        if (gap >= docs_ || last_ + 1 + static_cast<std::int64_t>(gap) >= std::int64_t{docs_}) {
            throw Corrupt("postings: a document number beyond the segment");
        }
        last_ += 1 + static_cast<std::int64_t>(gap);
        doc[j] = static_cast<std::uint32_t>(last_);
        if (count != nullptr) {
            count[j] = static_cast<std::uint32_t>(c);
        }
    }
    left_ = 0;
    return n;
}

}  // namespace tallyrank
