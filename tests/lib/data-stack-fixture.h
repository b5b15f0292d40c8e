// Test helper: each test body runs in a data-stack frame of its own.
// A frame left open by the code under test makes the pop at the end panic.
#ifndef DATA_STACK_FIXTURE_H
#define DATA_STACK_FIXTURE_H

#include "lib.h"
#include "buffer.h"

#include <gtest/gtest.h>

#include <string>

class data_stack_test : public ::testing::Test {
protected:
	void SetUp() override { frame = t_push(); }
	void TearDown() override { t_pop_check(&frame); }

	static std::string contents(const buffer_t *buf)
	{
		return std::string((const char *)buf->data, buf->used);
	}

	unsigned int frame = 0;
};

#endif
