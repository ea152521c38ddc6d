// Fixed values of channel messaging: paging, scrolling, typing and highlight timings, attachment
// limits, the cache's bounds, and the emoji sets the pickers offer.

export const PAGE_SIZE = 50;
/** List and send calls give up waiting after this long. */
export const MESSAGE_REQUEST_TIMEOUT_MS = 15_000;

/** The timeline counts as "at the end" within this distance of it. */
export const NEAR_BOTTOM_PX = 80;
/** Scrolling closer than this to the top loads the next older page. */
export const AUTO_LOAD_TOP_PX = 120;
/** A second scroll to the end after late-loading images have grown the content. */
export const SECOND_SCROLL_DELAY_MS = 150;

/** At most one typing announcement per channel in this interval. */
export const TYPING_ANNOUNCE_INTERVAL_MS = 2_500;
/** A typist who says nothing more leaves the indicator after this long. */
export const TYPING_EXPIRY_MS = 6_000;
/** How long a search result stays highlighted after the jump. */
export const HIGHLIGHT_MS = 2_500;

/** The search waits for decryptions with at most this many checks, this far apart. */
export const SEARCH_WAIT_CHECKS = 200;
export const SEARCH_WAIT_STEP_MS = 50;

export const ATTACHMENT_LIMIT_MB = 100;
export const ATTACHMENT_LIMIT_BYTES = ATTACHMENT_LIMIT_MB * 1024 * 1024;
export const ACCEPTED_ATTACHMENT_TYPES = 'image/*,video/*,.pdf,.txt';
/** Downloading an attachment's encrypted file gives up after this long as a whole. */
export const ATTACHMENT_DOWNLOAD_TIMEOUT_MS = 30_000;

/** Rows kept per channel or conversation in the local cache, and rows read back. */
export const CACHE_ROW_LIMIT = 50;
export const CACHE_DATABASE = 'sqlite:message-cache.db';

/** The editor's limits. */
export const EDIT_MAX_LENGTH = 4_000;
export const EDIT_MAX_ROWS = 8;

/** The reaction picker opens above its button when the button is lower than this on screen. */
export const PICKER_FLIP_PX = 400;

export const REACTION_EMOJI: readonly string[] = [
  '👍',
  '👎',
  '❤️',
  '🔥',
  '😂',
  '😮',
  '😢',
  '😡',
  '🎉',
  '💯',
  '🙏',
  '👀',
  '🤔',
  '👏',
  '🚀',
  '💀',
  '✨',
  '💩',
  '🤡',
  '👽',
  '🤖',
  '👻',
  '🎃',
  '👑',
  '🌟',
  '⚡',
  '💥',
  '💦',
  '🌈',
  '🍕',
  '🍔',
  '☕',
  '🍺',
  '🎵',
  '🎮',
  '⚽',
  '🏀',
  '🏆',
  '🥇',
  '✅',
  '❌',
  '⚠️',
  '🚫',
  '💬',
  '💭',
  '💤',
  '🌙',
  '☀️',
  '🌧️',
  '❄️',
  '🌪️',
  '🌊',
  '🌍',
  '🌕',
  '⭐',
  '💎',
  '🛡️',
  '⚔️',
  '🏹',
  '🧪',
  '🔮',
  '🧩',
  '🎯',
  '🎲',
];

export const COMPOSER_EMOJI: readonly string[] = [
  '😀',
  '😃',
  '😄',
  '😁',
  '😆',
  '😅',
  '🤣',
  '😂',
  '🙂',
  '🙃',
  '😉',
  '😊',
  '😇',
  '🥰',
  '😍',
  '🤩',
  '😘',
  '😗',
  '😚',
  '😙',
  '😋',
  '😛',
  '😜',
  '🤪',
  '😝',
  '🤑',
  '🤗',
  '🤭',
  '🤫',
  '🤔',
  '🤐',
  '🤨',
  '😐',
  '😑',
  '😶',
  '😏',
  '😒',
  '🙄',
  '😬',
  '🤥',
  '😌',
  '😔',
  '😪',
  '🤤',
  '😴',
  '😷',
  '🤒',
  '🤕',
  '🤢',
  '🤮',
  '🥵',
  '🥶',
  '🥴',
  '😵',
  '🤯',
  '🤠',
  '🥳',
  '😎',
  '🤓',
  '🧐',
  '😕',
  '😟',
  '🙁',
  '☹️',
  '😮',
  '😯',
  '😲',
  '😳',
  '🥺',
  '😦',
  '😧',
  '😨',
  '😰',
  '😥',
  '😢',
  '😭',
  '😱',
  '😖',
  '😣',
  '😞',
  '😓',
  '😩',
  '😫',
  '🥱',
  '😤',
  '😡',
  '😠',
  '🤬',
  '👍',
  '👎',
  '👌',
  '✌️',
  '🤞',
  '🤟',
  '🤘',
  '🤙',
  '❤️',
  '🧡',
  '💛',
  '💚',
  '💙',
  '💜',
  '🖤',
  '🤍',
  '💯',
  '💢',
  '💥',
  '💫',
  '💦',
  '💨',
  '🕳️',
  '💣',
  '🔥',
  '✨',
  '🌟',
  '⭐',
  '🎉',
  '🎊',
  '🎈',
  '🎁',
  '🚀',
  '⚡',
  '💎',
  '🏆',
  '🥇',
  '✅',
  '❌',
  '⚠️',
];
