// SPDX-License-Identifier: GPL-2.0
/*
 * ostelsim: a stand-in for the management controller's host-interface device, for the guest
 * lab only. It registers /dev/ostel0 (or /dev/ostel, parameter node=) and answers the connect
 * request and the two requests that brantel sends, the way the scenario parameter chooses.
 *
 * The device is message-oriented: one write carries one 12-byte request, one read returns one
 * whole response (cut to the reader's buffer), and the device polls readable only while a
 * response is queued.
 */

#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/ioctl.h>
#include <linux/kernel.h>
#include <linux/miscdevice.h>
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/mutex.h>
#include <linux/poll.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/uaccess.h>
#include <linux/wait.h>
/* The unaligned access helpers moved out of asm/ in 6.12. */
#if __has_include(<linux/unaligned.h>)
#include <linux/unaligned.h>
#else
#include <asm/unaligned.h>
#endif

// Size of the connect ioctl's in/out argument; the structure below is just these bytes, so the
// ioctl number encodes 16.
#define OSTELSIM_ARG_SIZE	16
// Read-write ioctl of type 'H', number 1, 16-byte argument; ostelsim_init pins its encoded value
// at build time.
#define OSTELSIM_CONNECT	_IOWR('H', 1, struct ostelsim_connect_arg)
// Every message starts with this header: major and minor version bytes, a 2-byte reserved field,
// the 4-byte command and a 4-byte length counting only the bytes after the header.
#define OSTELSIM_HEADER_SIZE	12
#define OSTELSIM_PREFIX_SIZE	16	/* header and status */
// ORed into a request's command to form the command of its response.
#define OSTELSIM_RESPONSE_BIT	0x00800000
#define OSTELSIM_CODE_VERSIONS	0x0400001A
#define OSTELSIM_PROV_STATE	0x04000011
#define OSTELSIM_TEXT_SIZE	65
// 16 header-and-status bytes, a 65-byte text field and a 4-byte entry count at 81 put the first
// entry at 85.
#define OSTELSIM_ENTRIES	85	/* offset of the first version entry */
// Two counted fields per entry, label then version, each a 2-byte length and OSTELSIM_FIELD_SIZE
// text bytes.
#define OSTELSIM_ENTRY_SIZE	44
#define OSTELSIM_FIELD_SIZE	20
#define OSTELSIM_BAD_COMMAND	0x0000000B	/* status for a request we do not know */

// Filled by the caller with the UUID below and overwritten in place with the connect answer.
struct ostelsim_connect_arg {
	__u8 bytes[OSTELSIM_ARG_SIZE];
};

// The only connect argument accepted; anything else gets -EINVAL.
static const u8 ostelsim_uuid[OSTELSIM_ARG_SIZE] = {
	0x28, 0x00, 0xf8, 0x12, 0xb7, 0xb4, 0x2d, 0x4b,
	0xac, 0xa8, 0x46, 0xe0, 0xff, 0x65, 0x81, 0x4c,
};

/* How the code-versions request is answered. */
enum ostelsim_versions {
	VERSIONS_GOOD,		/* the three entries below */
	VERSIONS_NONE,		/* count 0, length 73 */
	VERSIONS_TRAILING,	/* the entries and 43 spare bytes */
	VERSIONS_EMPTY,		/* a response of no bytes */
	VERSIONS_STATUS,	/* header and the scenario's status only */
	VERSIONS_SHORT,		/* 14 bytes */
	VERSIONS_BAD_LENGTH,	/* length field one more than sent */
	VERSIONS_BAD_COMMAND,	/* the request's command, response bit clear */
	VERSIONS_BAD_RESERVED,
	VERSIONS_BAD_MAJOR,	/* major version 2 */
	VERSIONS_BAD_MINOR,	/* minor version 0 */
	VERSIONS_MINOR_2,	/* minor version 2, otherwise good */
	VERSIONS_LABEL_21,	/* first label length 21 */
	VERSIONS_VERSION_5_OF_6,	/* version "1.2.3x" with length 5 */
	VERSIONS_MANY,		/* 51 entries */
	VERSIONS_FULL_VERSION,	/* one entry whose version fills its field: no NUL in the response */
	VERSIONS_SILENT,	/* no response at all */
};

/* How the provisioning-state request is answered. */
enum ostelsim_state {
	STATE_GOOD,		/* the state parameter */
	STATE_STATUS,		/* status 0x22 */
	STATE_SILENT,
};

// One row per value of the scenario parameter; ostelsim_init picks the row by name.
struct ostelsim_scenario {
	const char *name;
	// When set, a correct connect still fails with -ECONNREFUSED, so no request can be sent.
	bool refuse;
	// Returned to the client in the connect answer; the module itself never limits message sizes
	// by it.
	u32 max_message_length;
	enum ostelsim_versions versions;
	// Written into the code-versions response's status field; only VERSIONS_STATUS rows use a
	// non-zero value.
	u32 status;
	enum ostelsim_state state;
};

// Rows with VERSIONS_GOOD and STATE_GOOD but another name vary only the connect step or the
// provisioning answer.
static const struct ostelsim_scenario ostelsim_scenarios[] = {
	{ "provisioned",	false, 4096, VERSIONS_GOOD,		0,	STATE_GOOD },
	{ "count0",		false, 4096, VERSIONS_NONE,		0,	STATE_GOOD },
	{ "trailing",		false, 4096, VERSIONS_TRAILING,		0,	STATE_GOOD },
	{ "minor2",		false, 4096, VERSIONS_MINOR_2,		0,	STATE_GOOD },
	{ "empty",		false, 4096, VERSIONS_EMPTY,		0,	STATE_GOOD },
	{ "status4000",		false, 4096, VERSIONS_STATUS,		0x4000,	STATE_GOOD },
	{ "status",		false, 4096, VERSIONS_STATUS,		0x1234,	STATE_GOOD },
	{ "short",		false, 4096, VERSIONS_SHORT,		0,	STATE_GOOD },
	{ "badlength",		false, 4096, VERSIONS_BAD_LENGTH,	0,	STATE_GOOD },
	{ "badcommand",		false, 4096, VERSIONS_BAD_COMMAND,	0,	STATE_GOOD },
	{ "badreserved",	false, 4096, VERSIONS_BAD_RESERVED,	0,	STATE_GOOD },
	{ "badmajor",		false, 4096, VERSIONS_BAD_MAJOR,	0,	STATE_GOOD },
	{ "badminor",		false, 4096, VERSIONS_BAD_MINOR,	0,	STATE_GOOD },
	{ "label21",		false, 4096, VERSIONS_LABEL_21,		0,	STATE_GOOD },
	{ "versionmismatch",	false, 4096, VERSIONS_VERSION_5_OF_6,	0,	STATE_GOOD },
	{ "many",		false, 4096, VERSIONS_MANY,		0,	STATE_GOOD },
	{ "fullversion",	false, 4096, VERSIONS_FULL_VERSION,	0,	STATE_GOOD },
	{ "fullversiontight",	false, 129,  VERSIONS_FULL_VERSION,	0,	STATE_GOOD },
	{ "provstatus",		false, 4096, VERSIONS_GOOD,		0,	STATE_STATUS },
	{ "provsilent",		false, 4096, VERSIONS_GOOD,		0,	STATE_SILENT },
	{ "silent",		false, 4096, VERSIONS_SILENT,		0,	STATE_GOOD },
	{ "refuse",		true,  4096, VERSIONS_GOOD,		0,	STATE_GOOD },
	{ "smallmax",		false, 8,    VERSIONS_GOOD,		0,	STATE_GOOD },
};

struct ostelsim_entry {
	const char *label;
	const char *version;
};

static const struct ostelsim_entry ostelsim_entries[] = {
	{ "Firmware", "5.1.2" },
	{ "Recovery", "1.0.7" },
	{ "Security", "3.14" },
};

// Used as the misc device name, so it becomes the node name under /dev; ostelsim_init rejects any
// other value.
static char *node = "ostel0";
module_param(node, charp, 0444);
MODULE_PARM_DESC(node, "device node name: ostel0 (default) or ostel");

static char *scenario = "provisioned";
module_param(scenario, charp, 0444);
MODULE_PARM_DESC(scenario, "how the controller answers (see ostelsim_scenarios)");

// Cast to u8 when reported, so values outside 0-255 keep only their low byte.
static int state = 2;
module_param(state, int, 0444);
MODULE_PARM_DESC(state, "provisioning state byte to report (0-255)");

// Set once by ostelsim_init before the device is registered, so every file operation can
// dereference it.
static const struct ostelsim_scenario *ostelsim_active;

/* One open file: a connection and at most one queued response. */
struct ostelsim_file {
	// Guards connected, queued and the response; poll and the read wait look at queued without it,
	// hence READ_ONCE/WRITE_ONCE on that field.
	struct mutex lock;
	wait_queue_head_t wait;
	bool connected;
	// True from a write that produced a response until the read that consumes it; a second request
	// meanwhile gets -EBUSY.
	bool queued;
	u8 *response;
	size_t response_len;
};

// Fills the header of a response of `len` bytes, len at least 12; a shorter response than 16
// bytes, such as VERSIONS_SHORT's 14, gets no status field.
static void ostelsim_put_header(u8 *buf, size_t len, u32 command, u32 status)
{
	buf[0] = 1;
	buf[1] = 1;
	put_unaligned_le16(0, buf + 2);
	put_unaligned_le32(command | OSTELSIM_RESPONSE_BIT, buf + 4);
	// The length field counts payload only: a 129-byte response carries 117.
	put_unaligned_le32(len - OSTELSIM_HEADER_SIZE, buf + 8);
	if (len >= OSTELSIM_PREFIX_SIZE)
		put_unaligned_le32(status, buf + 12);
}

// Writes the length as given, which may differ from the text, while copying at most 20 text bytes;
// zeroed buffer bytes pad a shorter text and no NUL follows a 20-byte one.
static void ostelsim_put_counted(u8 *field, const char *text, u16 len)
{
	put_unaligned_le16(len, field);
	memcpy(field + 2, text, min_t(size_t, strlen(text), OSTELSIM_FIELD_SIZE));
}

static void ostelsim_put_entry(u8 *buf, unsigned int index, const char *label,
			       const char *version)
{
	// Entry i starts at 85 + 44·i, so entry 2 sits at 173 and ends at 217.
	u8 *entry = buf + OSTELSIM_ENTRIES + index * OSTELSIM_ENTRY_SIZE;

	ostelsim_put_counted(entry, label, strlen(label));
	// The version field follows the label's 2 length and 20 text bytes.
	ostelsim_put_counted(entry + 2 + OSTELSIM_FIELD_SIZE, version, strlen(version));
}

/* Builds the code-versions answer; returns its length, or -errno. */
static ssize_t ostelsim_code_versions(u8 **out)
{
	// First settles count, spare and length, then builds a good response, then damages it as the
	// scenario asks.
	enum ostelsim_versions kind = ostelsim_active->versions;
	unsigned int count = ARRAY_SIZE(ostelsim_entries);
	size_t spare = 0;
	size_t len;
	unsigned int i;
	u8 *buf;

	switch (kind) {
	case VERSIONS_NONE:
		count = 0;
		break;
	case VERSIONS_TRAILING:
		spare = 43;
		break;
	case VERSIONS_MANY:
		count = 51;
		break;
	case VERSIONS_FULL_VERSION:
		count = 1;
		break;
	// A zero-length answer with no buffer; the write path queues it and the read returns 0 bytes.
	case VERSIONS_EMPTY:
		*out = NULL;
		return 0;
	case VERSIONS_STATUS:
		count = 0;
		break;
	default:
		break;
	}

	// Three entries give 85 + 132 = 217 bytes; VERSIONS_TRAILING adds 43 for 260, VERSIONS_MANY
	// gives 85 + 51·44 = 2329, VERSIONS_FULL_VERSION 129.
	len = OSTELSIM_ENTRIES + count * OSTELSIM_ENTRY_SIZE + spare;
	if (kind == VERSIONS_STATUS)
		len = OSTELSIM_PREFIX_SIZE;
	// Shorter than the status field, so put_header leaves status out.
	if (kind == VERSIONS_SHORT)
		len = 14;
	buf = kzalloc(len, GFP_KERNEL);
	if (!buf)
		return -ENOMEM;

	ostelsim_put_header(buf, len, OSTELSIM_CODE_VERSIONS, ostelsim_active->status);
	// Responses of 14 or 16 bytes stop after the header and status.
	if (len < OSTELSIM_ENTRIES)
		goto done;

	memcpy(buf + OSTELSIM_PREFIX_SIZE, "ostelsim lab controller", 23);
	// The count field sits in the 4 bytes just before the first entry.
	put_unaligned_le32(count, buf + OSTELSIM_ENTRIES - 4);
	for (i = 0; i < count; i++) {
		const struct ostelsim_entry *e;

		// VERSIONS_MANY cycles through the three entries: entry 50 repeats entry 2.
		e = &ostelsim_entries[i % ARRAY_SIZE(ostelsim_entries)];
		ostelsim_put_entry(buf, i, e->label, e->version);
	}
	// The spare bytes are the buffer's tail after the entries; with spare 0 nothing is written.
	memset(buf + len - spare, 'x', spare);

	// Each damage case changes one field of an otherwise good response.
	switch (kind) {
	case VERSIONS_BAD_LENGTH:
		// Claims one byte more than the buffer holds, 206 instead of 205 for three entries.
		put_unaligned_le32(len - OSTELSIM_HEADER_SIZE + 1, buf + 8);
		break;
	case VERSIONS_BAD_COMMAND:
		put_unaligned_le32(OSTELSIM_CODE_VERSIONS, buf + 4);
		break;
	case VERSIONS_BAD_RESERVED:
		put_unaligned_le16(1, buf + 2);
		break;
	case VERSIONS_BAD_MAJOR:
		buf[0] = 2;
		break;
	case VERSIONS_BAD_MINOR:
		buf[1] = 0;
		break;
	case VERSIONS_MINOR_2:
		buf[1] = 2;
		break;
	case VERSIONS_LABEL_21:
		put_unaligned_le16(21, buf + OSTELSIM_ENTRIES);
		break;
	case VERSIONS_VERSION_5_OF_6:
		ostelsim_put_entry(buf, 0, "Firmware", "1.2.3x");
		// The version field keeps six text bytes while its length says five.
		put_unaligned_le16(5, buf + OSTELSIM_ENTRIES + 2 + OSTELSIM_FIELD_SIZE);
		break;
	case VERSIONS_FULL_VERSION:
		// Exactly 20 characters, so the text fills the field and no NUL byte follows it.
		ostelsim_put_entry(buf, 0, "Firmware", "ABCDEFGHIJKLMNOPQRST");
		break;
	default:
		break;
	}
done:
	*out = buf;
	return len;
}

/* Builds the provisioning-state answer; returns its length, or -errno. */
static ssize_t ostelsim_prov_state(u8 **out)
{
	// Header, status and one state byte: 17 bytes with a length field of 5.
	size_t len = OSTELSIM_PREFIX_SIZE + 1;
	// Under STATE_STATUS the state byte is still sent, beside the error status.
	u32 status = ostelsim_active->state == STATE_STATUS ? 0x22 : 0;
	u8 *buf;

	buf = kzalloc(len, GFP_KERNEL);
	if (!buf)
		return -ENOMEM;
	ostelsim_put_header(buf, len, OSTELSIM_PROV_STATE, status);
	buf[OSTELSIM_PREFIX_SIZE] = (u8)state;
	*out = buf;
	return len;
}

/* A request we do not know: header and a non-zero status. */
static ssize_t ostelsim_unknown(u32 command, u8 **out)
{
	// Header and status only: 16 bytes, length field 4.
	u8 *buf = kzalloc(OSTELSIM_PREFIX_SIZE, GFP_KERNEL);

	if (!buf)
		return -ENOMEM;
	ostelsim_put_header(buf, OSTELSIM_PREFIX_SIZE, command, OSTELSIM_BAD_COMMAND);
	*out = buf;
	return OSTELSIM_PREFIX_SIZE;
}

static int ostelsim_open(struct inode *inode, struct file *file)
{
	struct ostelsim_file *f;

	f = kzalloc(sizeof(*f), GFP_KERNEL);
	if (!f)
		return -ENOMEM;
	mutex_init(&f->lock);
	init_waitqueue_head(&f->wait);
	file->private_data = f;
	// Makes the file a stream, so reads and writes ignore the file position and seeks fail.
	return stream_open(inode, file);
}

static int ostelsim_release(struct inode *inode, struct file *file)
{
	struct ostelsim_file *f = file->private_data;

	// A response queued but never read is freed here.
	kfree(f->response);
	kfree(f);
	return 0;
}

static long ostelsim_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct ostelsim_file *f = file->private_data;
	struct ostelsim_connect_arg connect;
	void __user *uarg = (void __user *)arg;

	// Checks run in order: command, copy-in, UUID, then the refuse scenario.
	if (cmd != OSTELSIM_CONNECT)
		return -ENOTTY;
	if (copy_from_user(&connect, uarg, sizeof(connect)))
		return -EFAULT;
	if (memcmp(connect.bytes, ostelsim_uuid, sizeof(ostelsim_uuid)))
		return -EINVAL;
	if (ostelsim_active->refuse)
		return -ECONNREFUSED;

	// The answer reuses the argument: maximum message length at bytes 0-3, 1 at byte 4, zeros
	// elsewhere.
	memset(&connect, 0, sizeof(connect));
	put_unaligned_le32(ostelsim_active->max_message_length, connect.bytes);
	connect.bytes[4] = 1;
	if (copy_to_user(uarg, &connect, sizeof(connect)))
		return -EFAULT;

	// The connection is marked only after the answer reached the caller; a failed copy-out leaves
	// the file unconnected.
	mutex_lock(&f->lock);
	f->connected = true;
	mutex_unlock(&f->lock);
	return 0;
}

static ssize_t ostelsim_write(struct file *file, const char __user *ubuf, size_t count,
			      loff_t *ppos)
{
	struct ostelsim_file *f = file->private_data;
	u8 request[OSTELSIM_HEADER_SIZE];
	u8 *response = NULL;
	ssize_t len;
	u32 command;
	ssize_t ret;

	// Exactly one 12-byte header per write; a request carries no payload.
	if (count != OSTELSIM_HEADER_SIZE)
		return -EINVAL;
	if (copy_from_user(request, ubuf, sizeof(request)))
		return -EFAULT;
	// Major 1, any non-zero minor, zero reserved bits and a zero length field are required.
	if (request[0] != 1 || request[1] == 0 || get_unaligned_le16(request + 2) ||
	    get_unaligned_le32(request + 8))
		return -EINVAL;
	command = get_unaligned_le32(request + 4);

	mutex_lock(&f->lock);
	ret = -ENOTCONN;
	if (!f->connected)
		goto out_unlock;
	// Only one request may be outstanding per file.
	ret = -EBUSY;
	if (f->queued)
		goto out_unlock;

	// Silent scenarios still report the whole write as accepted but queue nothing, so a blocking
	// read waits until a signal.
	ret = count;
	if (command == OSTELSIM_CODE_VERSIONS) {
		if (ostelsim_active->versions == VERSIONS_SILENT)
			goto out_unlock;
		len = ostelsim_code_versions(&response);
	} else if (command == OSTELSIM_PROV_STATE) {
		if (ostelsim_active->state == STATE_SILENT)
			goto out_unlock;
		len = ostelsim_prov_state(&response);
	} else {
		len = ostelsim_unknown(command, &response);
	}
	// Allocation failure fails the write and leaves nothing queued.
	if (len < 0) {
		ret = len;
		goto out_unlock;
	}
	f->response = response;
	f->response_len = len;
	// Set after the response is stored, so a woken reader finds it in place.
	WRITE_ONCE(f->queued, true);
	wake_up_interruptible(&f->wait);
out_unlock:
	mutex_unlock(&f->lock);
	return ret;
}

static ssize_t ostelsim_read(struct file *file, char __user *ubuf, size_t count, loff_t *ppos)
{
	struct ostelsim_file *f = file->private_data;
	ssize_t ret;
	size_t len;

	mutex_lock(&f->lock);
	// The wait runs unlocked; after waking the lock is taken again and queued checked once more.
	while (!f->queued) {
		mutex_unlock(&f->lock);
		if (file->f_flags & O_NONBLOCK)
			return -EAGAIN;
		// A signal ends the wait with nothing consumed.
		if (wait_event_interruptible(f->wait, READ_ONCE(f->queued)))
			return -ERESTARTSYS;
		mutex_lock(&f->lock);
	}

	/* One read takes the whole message; what does not fit the reader's buffer is lost. */
	len = min(count, f->response_len);
	ret = len;
	// The response is discarded even when the copy fails, so the next request can be sent.
	if (len && copy_to_user(ubuf, f->response, len))
		ret = -EFAULT;
	kfree(f->response);
	f->response = NULL;
	f->response_len = 0;
	WRITE_ONCE(f->queued, false);
	mutex_unlock(&f->lock);
	return ret;
}

static __poll_t ostelsim_poll(struct file *file, poll_table *wait)
{
	struct ostelsim_file *f = file->private_data;
	// Writable at all times; a write that finds a response queued still fails with -EBUSY.
	__poll_t mask = EPOLLOUT | EPOLLWRNORM;

	poll_wait(file, &f->wait, wait);
	if (READ_ONCE(f->queued))
		mask |= EPOLLIN | EPOLLRDNORM;
	return mask;
}

static const struct file_operations ostelsim_fops = {
	.owner		= THIS_MODULE,
	.open		= ostelsim_open,
	.release	= ostelsim_release,
	.read		= ostelsim_read,
	.write		= ostelsim_write,
	.poll		= ostelsim_poll,
	.unlocked_ioctl	= ostelsim_ioctl,
	.compat_ioctl	= compat_ptr_ioctl,
	/* No .llseek: a stream (stream_open) refuses seeks. */
};

static struct miscdevice ostelsim_misc = {
	.minor	= MISC_DYNAMIC_MINOR,
	.fops	= &ostelsim_fops,
	.mode	= 0600,
};

static int __init ostelsim_init(void)
{
	unsigned int i;

	// (3 << 30) | (16 << 16) | ('H' << 8) | 1; a changed argument size would change the number
	// clients use.
	BUILD_BUG_ON(OSTELSIM_CONNECT != 0xC0104801);

	if (strcmp(node, "ostel0") && strcmp(node, "ostel")) {
		pr_err("ostelsim: node must be ostel0 or ostel, not %s\n", node);
		return -EINVAL;
	}
	// Searches the whole table and keeps the last match; names are unique, so at most one matches.
	for (i = 0; i < ARRAY_SIZE(ostelsim_scenarios); i++) {
		if (!strcmp(scenario, ostelsim_scenarios[i].name))
			ostelsim_active = &ostelsim_scenarios[i];
	}
	if (!ostelsim_active) {
		pr_err("ostelsim: unknown scenario %s\n", scenario);
		return -EINVAL;
	}
	// The node name comes from the parameter, so the device appears as /dev/ostel0 or /dev/ostel.
	ostelsim_misc.name = node;
	return misc_register(&ostelsim_misc);
}

static void __exit ostelsim_exit(void)
{
	misc_deregister(&ostelsim_misc);
}

module_init(ostelsim_init);
module_exit(ostelsim_exit);

MODULE_DESCRIPTION("Simulated management controller host interface for the guest lab");
MODULE_LICENSE("GPL");
