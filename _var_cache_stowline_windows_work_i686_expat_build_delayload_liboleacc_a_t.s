	.section	.idata$4
	.long	0
	.section	.idata$5
	.long	0
	.section	.idata$7
	.global	___var_cache_stowline_windows_work_i686_expat_build_delayload_liboleacc_a_iname
___var_cache_stowline_windows_work_i686_expat_build_delayload_liboleacc_a_iname:	.asciz	"oleacc.dll"
