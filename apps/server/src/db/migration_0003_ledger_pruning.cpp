// Lets the consumed-skipped-key ledger forget what no stored session backup can still hold:
// each backup counts its writes, and each ledger entry records the count it arrived under.
namespace tesmora {

extern const char* const migration_0003_ledger_pruning;
const char* const migration_0003_ledger_pruning = R"sql(
ALTER TABLE ratchet_backups ADD COLUMN writes INTEGER NOT NULL DEFAULT 0;
ALTER TABLE consumed_skipped_keys ADD COLUMN backup_writes INTEGER NOT NULL DEFAULT 0;
)sql";

}  // namespace tesmora
